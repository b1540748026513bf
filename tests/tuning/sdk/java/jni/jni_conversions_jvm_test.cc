// The JNI conversions against a real JVM (-Xcheck:jni): strings both ways,
// HashMaps with null entries, put order, and a large map's local references.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/embedded_jvm.h"
#include "tests/support/jvm_process.h"
#include "tuning/sdk/java/jni/jni_conversions.h"

namespace ryx::common {
namespace {

// Each case runs on the one embedded JVM inside a local reference frame opened in SetUp and popped
// in TearDown. TearDown also fails the case if a Throwable is left pending or if the JVM wrote a
// complaint while the case ran.
class JniConversionsJvm : public ::testing::Test {
protected:
    void SetUp() override
    {
        mEnv = test::EmbeddedJvm::Env(RYX_JVM_CLASSES);
        ASSERT_NE(mEnv, nullptr);
        // The JVM's output builds up across cases, so its size is noted here and TearDown checks
        // only what this case added.
        mOutputBefore = test::EmbeddedJvm::Output().size();
        // Capacity 64 is far below the 1000-entry map in LargeMapsKeepLocalReferencesBounded.
        // Local references that the test itself leaves alive are released together when TearDown
        // pops the frame.
        ASSERT_EQ(mEnv->PushLocalFrame(64), 0);
    }
    void TearDown() override
    {
        // The exception is cleared even after this check fails, so the frame pop and the next case
        // do not run with it still pending.
        EXPECT_FALSE(mEnv->ExceptionCheck()) << "a Throwable is pending";
        mEnv->ExceptionClear();
        mEnv->PopLocalFrame(nullptr);
        std::string output = test::EmbeddedJvm::Output().substr(mOutputBefore);
        EXPECT_FALSE(test::JvmComplained(output)) << output;
    }

    // The class must have a public no-argument constructor. Callers pass HashMap or the
    // RecordingMap class from RYX_JVM_CLASSES. The returned map is a local reference owned by the
    // case's frame.
    jobject NewMap(const char *cls = "java/util/HashMap")
    {
        jclass mapClass = mEnv->FindClass(cls);
        jobject map = mEnv->NewObject(mapClass, mEnv->GetMethodID(mapClass, "<init>", "()V"));
        mEnv->DeleteLocalRef(mapClass);
        return map;
    }
    // A nullptr key or value skips NewStringUTF, so HashMap.put receives a Java null. This is how
    // the tests build maps holding null entries.
    void Put(jobject map, const char *key, const char *value)
    {
        jclass mapClass = mEnv->FindClass("java/util/HashMap");
        jmethodID put = mEnv->GetMethodID(mapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
        jstring k = key == nullptr ? nullptr : mEnv->NewStringUTF(key);
        jstring v = value == nullptr ? nullptr : mEnv->NewStringUTF(value);
        jobject old = mEnv->CallObjectMethod(map, put, k, v);
        // The ASSERT only leaves Put. The calling test goes on, and TearDown still reports the
        // pending exception.
        ASSERT_FALSE(mEnv->ExceptionCheck());
        mEnv->DeleteLocalRef(old);
        mEnv->DeleteLocalRef(k);
        mEnv->DeleteLocalRef(v);
        mEnv->DeleteLocalRef(mapClass);
    }
    // The map's value for key, "(null)" when it maps to null, "(absent)".
    std::string Get(jobject map, const char *key)
    {
        // HashMap.get returns null both for a missing key and for a key mapped to null.
        // containsKey is asked first so the two cases can be told apart.
        jclass mapClass = mEnv->FindClass("java/util/HashMap");
        jstring k = mEnv->NewStringUTF(key);
        jboolean has =
            mEnv->CallBooleanMethod(map, mEnv->GetMethodID(mapClass, "containsKey", "(Ljava/lang/Object;)Z"), k);
        EXPECT_FALSE(mEnv->ExceptionCheck());
        auto value = static_cast<jstring>(mEnv->CallObjectMethod(
            map, mEnv->GetMethodID(mapClass, "get", "(Ljava/lang/Object;)Ljava/lang/Object;"), k));
        EXPECT_FALSE(mEnv->ExceptionCheck());
        mEnv->DeleteLocalRef(k);
        mEnv->DeleteLocalRef(mapClass);
        // The reference returned by get is not deleted here; the frame popped in TearDown releases
        // it.
        if (!has) {
            return "(absent)";
        }
        return value == nullptr ? "(null)" : JavaStringToString(mEnv, value, nullptr);
    }

    JNIEnv *mEnv = nullptr;
    size_t mOutputBefore = 0;
};

// A null jstring reads as "". An empty Java string also reads as "". An empty native string
// produces no Java string at all (nullptr).
TEST_F(JniConversionsJvm, StringsCrossBothWays)
{
    EXPECT_EQ(JavaStringToString(mEnv, nullptr, nullptr), "");
    // copy receives the isCopy flag; the case checks only that passing a real flag pointer still
    // gives "".
    jboolean copy = JNI_FALSE;
    EXPECT_EQ(JavaStringToString(mEnv, mEnv->NewStringUTF(""), &copy), "");
    EXPECT_EQ(StringToJavaString(mEnv, ""), nullptr);

    // "a😀b" from Java: the JVM hands out the surrogates' three-byte forms,
    // which go back as the same pair.
    const jchar units[] = {u'a', 0xD83D, 0xDE00, u'b'};
    jstring original = mEnv->NewString(units, 4);
    std::string bytes = JavaStringToString(mEnv, original, nullptr);
    EXPECT_EQ(bytes,
              "a\xED\xA0\xBD\xED\xB8\x80"
              "b");
    jstring back = StringToJavaString(mEnv, bytes);
    ASSERT_NE(back, nullptr);
    jclass stringClass = mEnv->FindClass("java/lang/String");
    // Java's String.equals compares the round trip with the original UTF-16 units, so a changed
    // surrogate would fail here.
    EXPECT_TRUE(
        mEnv->CallBooleanMethod(original, mEnv->GetMethodID(stringClass, "equals", "(Ljava/lang/Object;)Z"), back));
    ASSERT_FALSE(mEnv->ExceptionCheck());

    // U+0000 arrives as C0 80, which the way back refuses.
    const jchar nul[] = {u'x', 0};
    std::string withNul = JavaStringToString(mEnv, mEnv->NewString(nul, 2), nullptr);
    EXPECT_EQ(withNul, "x\xC0\x80");
    EXPECT_THROW(StringToJavaString(mEnv, withNul), std::range_error);
}

// An entry with a null key and one with a null value are both dropped, while the empty-string
// value for c is kept; a null map converts to an empty std::map.
TEST_F(JniConversionsJvm, NullKeysAndValuesAreLeftOut)
{
    jobject map = NewMap();
    Put(map, nullptr, "v");
    Put(map, "a", nullptr);
    Put(map, "b", "2");
    Put(map, "c", "");
    EXPECT_EQ(ParseJavaMapToMap(mEnv, map), (std::map<std::string, std::string>{{"b", "2"}, {"c", ""}}));
    EXPECT_TRUE(ParseJavaMapToMap(mEnv, nullptr).empty());
}

// An empty native value is put as Java null, which Get reports as "(null)", not as a missing key.
TEST_F(JniConversionsJvm, EmptyValuesArePutAsNullInKeyOrder)
{
    jobject map = NewMap();
    ParseMapToJavaMap(mEnv, {{"k", ""}}, map);
    EXPECT_EQ(Get(map, "k"), "(null)");

    // RecordingMap appends each put key to its putKeys ArrayList, so the order of the puts can be
    // read back after the conversion.
    jobject recording = NewMap("RecordingMap");
    ParseMapToJavaMap(mEnv, {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"\xC3\xA9", "4"}}, recording);
    jclass cls = mEnv->GetObjectClass(recording);
    jobject keys = mEnv->GetObjectField(recording, mEnv->GetFieldID(cls, "putKeys", "Ljava/util/ArrayList;"));
    jclass listClass = mEnv->FindClass("java/util/ArrayList");
    jmethodID get = mEnv->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;");
    std::string order;
    jint size = mEnv->CallIntMethod(keys, mEnv->GetMethodID(listClass, "size", "()I"));
    ASSERT_FALSE(mEnv->ExceptionCheck());
    for (jint i = 0; i < size; ++i) {
        auto key = static_cast<jstring>(mEnv->CallObjectMethod(keys, get, i));
        ASSERT_FALSE(mEnv->ExceptionCheck());
        order += JavaStringToString(mEnv, key, nullptr) + " ";
        mEnv->DeleteLocalRef(key);
    }
    // The keys come in std::map order, which compares bytes as unsigned char. "B" sorts before "a"
    // and "b", and the key whose lead byte is 0xC3 sorts last.
    EXPECT_EQ(order, "B a b \xC3\xA9 ");
}

// 1000 puts followed by a full read back all run inside the 64-slot frame. If the conversions kept
// one local reference per entry, TearDown's check of the JVM output would report it.
TEST_F(JniConversionsJvm, LargeMapsKeepLocalReferencesBounded)
{
    std::map<std::string, std::string> native;
    for (int i = 0; i < 1000; ++i) {
        native["key" + std::to_string(i)] = i % 2 == 0 ? "" : "value" + std::to_string(i);
    }
    jobject map = NewMap();
    ParseMapToJavaMap(mEnv, native, map);
    auto back = ParseJavaMapToMap(mEnv, map);
    // Even i gives an empty value, which is put as null and dropped on the way back. So 500
    // entries remain: key1 is present and key0 is gone.
    EXPECT_EQ(back.size(), 500u);
    EXPECT_EQ(back["key1"], "value1");
    EXPECT_EQ(back.count("key0"), 0u);
}

}  // namespace
}  // namespace ryx::common
