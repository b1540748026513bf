/*
 * Converts text between UTF-16, the UTF-8 that native code uses and Java strings, and copies
 * string maps between java.util.HashMap objects and std::map. The two pure converters do the
 * encoding work. StringToJavaString builds Java strings through UTF8StringToUTF16String and
 * NewString, and the map routines use both Java string helpers for each entry. Every JNI step is
 * followed by an exception check. Local references go to a LocalRefs holder that deletes them on
 * scope exit; there is one holder per call and one per map entry, so the local reference table
 * does not grow with map size.
 */
#include "tuning/sdk/java/jni/jni_conversions.h"

#include <stdexcept>
#include <utility>

namespace ryx::common {

namespace {

// High units are D800..DBFF and low units DC00..DFFF; IsHigh uses LOW_FIRST as its exclusive upper
// bound.
constexpr char16_t HIGH_FIRST = 0xD800;
constexpr char16_t LOW_FIRST = 0xDC00;
constexpr char16_t LOW_LAST = 0xDFFF;

bool IsHigh(char16_t unit)
{
    return unit >= HIGH_FIRST && unit < LOW_FIRST;
}
bool IsLow(char16_t unit)
{
    return unit >= LOW_FIRST && unit <= LOW_LAST;
}

// Writes one value as one to four UTF-8 bytes, chosen by its size; e.g. U+00E9 gives C0|3 = C3 and
// then 80|29 = A9. There is no range check here; the only caller passes at most 0x10FFFF.
void AppendUtf8(std::string &out, uint32_t value)
{
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        // Four-byte form, e.g. U+1F600: F0, then 80|1F = 9F, 80|18 = 98 and 80|00 = 80.
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// Continuation bytes a lead byte needs, and the range its first one must lie in.
struct LeadForm {
    // Number of continuation bytes after the lead, 0 to 3.
    int continuations;
    // Range for the first continuation byte only; the reader holds every later one to 80..BF.
    uint8_t firstLow;
    uint8_t firstHigh;
    // Payload bits from the lead; each continuation shifts in six more.
    uint32_t bits;
};

// Bare continuation bytes 80..BF, C0, C1 and F5..FF throw. The narrowed first ranges reject
// overlong forms (E0 needs A0 or above, F0 needs 90 or above) and values past U+10FFFF (F4 stops
// at 8F).
LeadForm ReadLead(uint8_t lead)
{
    if (lead < 0x80) {
        return {0, 0, 0, lead};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {1, 0x80, 0xBF, lead & 0x1Fu};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // ED A0..BF (surrogate values) is taken on purpose: the JVM writes them.
        return {2, lead == 0xE0 ? uint8_t{0xA0} : uint8_t{0x80}, 0xBF, lead & 0x0Fu};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {3, lead == 0xF0 ? uint8_t{0x90} : uint8_t{0x80}, lead == 0xF4 ? uint8_t{0x8F} : uint8_t{0xBF},
                lead & 0x07u};
    }
    throw std::range_error("ill-formed UTF-8 lead byte");
}

// JNI calls other than the exception ones may not be made while an exception is pending, so each
// step below checks this before going on.
bool Pending(JNIEnv *env)
{
    return env->ExceptionCheck() == JNI_TRUE;
}

// Deletes the local references it holds when it goes, in reverse order.
class LocalRefs {
public:
    explicit LocalRefs(JNIEnv *env) : mEnv(env) {}
    ~LocalRefs()
    {
        for (int i = mCount - 1; i >= 0; --i) {
            mEnv->DeleteLocalRef(mRefs[i]);
        }
    }
    LocalRefs(const LocalRefs &) = delete;
    LocalRefs &operator=(const LocalRefs &) = delete;

    // Records a non-null reference and returns it unchanged, so a call can be wrapped in place.
    // Nulls are skipped, so DeleteLocalRef never gets one. The holder has room for eight and Keep
    // does not count, so each holder in this file keeps at most eight.
    template <typename T>
    T Keep(T ref)
    {
        if (ref != nullptr) {
            mRefs[mCount++] = ref;
        }
        return ref;
    }

private:
    JNIEnv *mEnv;
    jobject mRefs[8] = {};
    int mCount = 0;
};

}  // namespace

// A high/low pair becomes 0x10000 + (high - D800) * 1024 + (low - DC00); e.g. D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = U+1F600. A null pointer is accepted only with a zero count.
std::string UTF16StringToUTF8String(const char16_t *units, uint64_t count)
{
    if (units == nullptr) {
        if (count != 0) {
            throw std::logic_error("null UTF-16 text with a non-zero count");
        }
        return {};
    }
    std::string out;
    for (uint64_t i = 0; i < count; ++i) {
        char16_t unit = units[i];
        if (IsHigh(unit)) {
            if (i + 1 == count) {
                break;
            }
            char16_t low = units[i + 1];
            if (!IsLow(low)) {
                throw std::range_error("unpaired high surrogate");
            }
            AppendUtf8(out, 0x10000u + ((unit - HIGH_FIRST) << 10) + (low - LOW_FIRST));
            // Steps over the low unit that was just used.
            ++i;
        } else if (IsLow(unit)) {
            throw std::range_error("unpaired low surrogate");
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// The lead gives the sequence length and first bits, and each continuation is range-checked and
// shifted in. Three-byte surrogate forms come out as single units, e.g. ED A0 BD gives 0xD, then
// 0x360, then D83D, so a pair the JVM wrote that way becomes the same pair again.
std::u16string UTF8StringToUTF16String(const std::string &text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        LeadForm form = ReadLead(static_cast<uint8_t>(text[i]));
        uint32_t value = form.bits;
        bool cut = false;
        for (int k = 1; k <= form.continuations; ++k) {
            // i + k is the index of the k-th continuation. If it is past the end, the whole cut
            // sequence is dropped and the text ends there.
            if (i + k >= text.size()) {
                cut = true;
                break;
            }
            auto byte = static_cast<uint8_t>(text[i + k]);
            uint8_t low = k == 1 ? form.firstLow : uint8_t{0x80};
            uint8_t high = k == 1 ? form.firstHigh : uint8_t{0xBF};
            if (byte < low || byte > high) {
                throw std::range_error("ill-formed UTF-8 continuation");
            }
            value = (value << 6) | (byte & 0x3Fu);
        }
        if (cut) {
            break;
        }
        // Values above the BMP are split: F0 9F 98 80 gives 0x1F600, minus 0x10000 is 0xF600, so
        // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (value >= 0x10000) {
            value -= 0x10000;
            out.push_back(static_cast<char16_t>(HIGH_FIRST + (value >> 10)));
            out.push_back(static_cast<char16_t>(LOW_FIRST + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(value));
        }
        i += 1 + form.continuations;
    }
    return out;
}

// Copies the JVM's modified UTF-8 so the buffer can be released before returning. Modified UTF-8
// has no zero bytes, so the NUL-terminated copy takes the whole string. A null env, a null string
// or a failed fetch gives an empty string.
std::string JavaStringToString(JNIEnv *env, jstring javaString, jboolean *isCopy)
{
    if (env == nullptr || javaString == nullptr) {
        return {};
    }
    const char *chars = env->GetStringUTFChars(javaString, isCopy);
    if (chars == nullptr) {
        return {};
    }
    std::string copy(chars);
    env->ReleaseStringUTFChars(javaString, chars);
    return copy;
}

// Goes through UTF-16 and NewString rather than giving UTF-8 to the JVM, so four-byte UTF-8 forms,
// which modified UTF-8 does not use, are accepted. Ill-formed text leaves as std::range_error
// before any JNI call.
jstring StringToJavaString(JNIEnv *env, const std::string &text)
{
    if (env == nullptr || text.empty()) {
        return nullptr;
    }
    std::u16string units = UTF8StringToUTF16String(text);
    return env->NewString(reinterpret_cast<const jchar *>(units.data()), static_cast<jsize>(units.size()));
}

// True only when no member is empty; an empty list gives true.
bool CheckParamsEmpty(std::initializer_list<std::string> params)
{
    for (const auto &param : params) {
        if (param.empty()) {
            return false;
        }
    }
    return true;
}

// Resolves HashMap.entrySet, Set.iterator, Iterator.hasNext/next and Map.Entry.getKey/getValue,
// then walks the entries. Method IDs are not references, so only classes and objects go into the
// holder.
std::map<std::string, std::string> ParseJavaMapToMap(JNIEnv *env, jobject javaMap)
{
    std::map<std::string, std::string> result;
    if (env == nullptr || javaMap == nullptr) {
        return result;
    }
    LocalRefs refs(env);
    jclass mapClass = refs.Keep(env->FindClass("java/util/HashMap"));
    if (mapClass == nullptr || Pending(env)) {
        return result;
    }
    jmethodID entrySet = env->GetMethodID(mapClass, "entrySet", "()Ljava/util/Set;");
    if (entrySet == nullptr || Pending(env)) {
        return result;
    }
    jobject entries = refs.Keep(env->CallObjectMethod(javaMap, entrySet));
    if (entries == nullptr || Pending(env)) {
        return result;
    }
    jclass setClass = refs.Keep(env->FindClass("java/util/Set"));
    if (setClass == nullptr || Pending(env)) {
        return result;
    }
    jmethodID iteratorOf = env->GetMethodID(setClass, "iterator", "()Ljava/util/Iterator;");
    if (iteratorOf == nullptr || Pending(env)) {
        return result;
    }
    jobject iterator = refs.Keep(env->CallObjectMethod(entries, iteratorOf));
    if (iterator == nullptr || Pending(env)) {
        return result;
    }
    jclass iteratorClass = refs.Keep(env->FindClass("java/util/Iterator"));
    if (iteratorClass == nullptr || Pending(env)) {
        return result;
    }
    jmethodID hasNext = env->GetMethodID(iteratorClass, "hasNext", "()Z");
    // next is looked up only when hasNext was found, so one check covers both; a failed
    // GetMethodID also leaves an exception pending.
    jmethodID next = hasNext == nullptr ? nullptr : env->GetMethodID(iteratorClass, "next", "()Ljava/lang/Object;");
    if (next == nullptr || Pending(env)) {
        return result;
    }
    jclass entryClass = refs.Keep(env->FindClass("java/util/Map$Entry"));
    if (entryClass == nullptr || Pending(env)) {
        return result;
    }
    jmethodID getKey = env->GetMethodID(entryClass, "getKey", "()Ljava/lang/Object;");
    jmethodID getValue = getKey == nullptr ? nullptr : env->GetMethodID(entryClass, "getValue", "()Ljava/lang/Object;");
    if (getValue == nullptr || Pending(env)) {
        return result;
    }
    // Each entry gets its own holder, which deletes the entry, key and value at the end of the
    // iteration. A pending exception ends the walk with the entries read so far, and null entries,
    // keys or values are skipped.
    while (env->CallBooleanMethod(iterator, hasNext) == JNI_TRUE && !Pending(env)) {
        LocalRefs entryRefs(env);
        jobject entry = entryRefs.Keep(env->CallObjectMethod(iterator, next));
        if (Pending(env)) {
            break;
        }
        if (entry == nullptr) {
            continue;
        }
        auto key = static_cast<jstring>(entryRefs.Keep(env->CallObjectMethod(entry, getKey)));
        if (Pending(env)) {
            break;
        }
        if (key == nullptr) {
            continue;
        }
        auto value = static_cast<jstring>(entryRefs.Keep(env->CallObjectMethod(entry, getValue)));
        if (Pending(env)) {
            break;
        }
        if (value == nullptr) {
            continue;
        }
        // Both calls share isCopy. It only receives the JVM's answer and is never read.
        jboolean isCopy = JNI_TRUE;
        std::string keyText = JavaStringToString(env, key, &isCopy);
        if (Pending(env)) {
            break;
        }
        std::string valueText = JavaStringToString(env, value, &isCopy);
        if (Pending(env)) {
            break;
        }
        // emplace keeps an existing key's value, so a key that arrives twice keeps its first
        // value.
        result.emplace(std::move(keyText), std::move(valueText));
    }
    return result;
}

// The map is taken by value. Each pair's holder takes the two new strings and put's return value,
// which is kept only so that it is deleted too. Empty texts become null Java strings. A
// range_error from ill-formed text leaves as a C++ exception, and the pairs put before it stay in
// the map.
void ParseMapToJavaMap(JNIEnv *env, std::map<std::string, std::string> map, jobject javaMap)
{
    if (env == nullptr || map.empty() || javaMap == nullptr) {
        return;
    }
    LocalRefs refs(env);
    jclass mapClass = refs.Keep(env->FindClass("java/util/HashMap"));
    if (mapClass == nullptr || Pending(env)) {
        return;
    }
    // Looked up on HashMap, so javaMap must be a HashMap or a subclass.
    jmethodID put = env->GetMethodID(mapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (put == nullptr || Pending(env)) {
        return;
    }
    for (const auto &[keyText, valueText] : map) {
        LocalRefs pairRefs(env);
        jstring key = pairRefs.Keep(StringToJavaString(env, keyText));
        if (Pending(env)) {
            return;
        }
        jstring value = pairRefs.Keep(StringToJavaString(env, valueText));
        if (Pending(env)) {
            return;
        }
        pairRefs.Keep(env->CallObjectMethod(javaMap, put, key, value));
        if (Pending(env)) {
            return;
        }
    }
}

}  // namespace ryx::common
