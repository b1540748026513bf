// Parsing of keytab bytes (MIT keytab file format, big-endian, record layout
// of format 0x0502) into Kerberos library entries. Every read is checked
// against the byte count; a malformed record ends the scan.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "chkmem.h"
#include "security/kerberos/kerberos_context.h"

namespace ryx::security {

namespace {

using Api = KerberosAuthenticationAPI;

// Status values of the per-field readers: 0 means success, 1 means malformed or short input.
constexpr int READ_OK = 0;
constexpr int READ_FAIL = 1;
// Upper bound for counts and lengths, the largest positive signed 16-bit value.
constexpr int32_t MAX_COUNT = 32767;

bool ReadU8(KeytabValue keytab, uint64_t &position, uint8_t &value)
{
    // Succeeds only if the single byte lies within the keytab.
    return KerberosContext::KerberosRead(keytab, &value, 1, 1, position) == 1;
}

bool ReadU16(KeytabValue keytab, uint64_t &position, uint16_t &value)
{
    uint8_t bytes[2];
    if (KerberosContext::KerberosRead(keytab, bytes, 1, sizeof(bytes), position) != sizeof(bytes)) {
        return false;
    }
    // Big-endian: bytes 01 02 give 0x0102, which is 258.
    value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool ReadU32(KeytabValue keytab, uint64_t &position, uint32_t &value)
{
    uint8_t bytes[4];
    if (KerberosContext::KerberosRead(keytab, bytes, 1, sizeof(bytes), position) != sizeof(bytes)) {
        return false;
    }
    // Big-endian: bytes 00 00 01 00 give 256.
    value = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
            (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return true;
}

// A signed 16-bit length in 1..32767.
bool ReadLength(KeytabValue keytab, uint64_t &position, int32_t &length)
{
    uint16_t raw = 0;
    if (!ReadU16(keytab, position, raw)) {
        return false;
    }
    // The raw value is read as signed, so 0xFFFF becomes -1 and fails the range check, as does 0.
    length = static_cast<int16_t>(raw);
    return length >= 1 && length <= MAX_COUNT;
}

// One counted text into a zero-terminated copy (the length excludes it).
bool ReadCountedText(KeytabValue keytab, uint64_t &position, krb5_data &out)
{
    int32_t length = 0;
    if (!ReadLength(keytab, position, length)) {
        return false;
    }
    // One byte more than the length holds the terminator; the length is at most 32767, so the sum
    // cannot overflow.
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        return false;
    }
    if (KerberosContext::KerberosRead(keytab, text, 1, static_cast<size_t>(length), position) !=
        static_cast<uint32_t>(length)) {
        // The buffer is freed on a short read, so out is written only on success.
        free(text);
        return false;
    }
    text[length] = '\0';
    out.magic = KV5M_DATA;
    out.length = static_cast<unsigned int>(length);
    out.data = text;
    return true;
}

// Wipes the bytes before freeing them, which is how key contents are released.
void WipeAndFree(void *data, size_t length)
{
    if (data != nullptr && length > 0) {
        memset_s(data, length, 0, length);
    }
    free(data);
}

}  // namespace

// Copies count items of size bytes each from the position and advances it after every item. The
// result is count times size only when every item fits, and 0 otherwise. On failure, the position
// still includes the advance of the items copied before the failing one.
uint32_t KerberosContext::KerberosRead(KeytabValue keytab, void *dest, size_t size, size_t count, uint64_t &position)
{
    if (count == 0 || size == 0 || dest == nullptr || keytab.data == nullptr) {
        return 0;
    }
    auto *out = static_cast<uint8_t *>(dest);
    for (size_t i = 0; i < count; ++i) {
        // The second test subtracts only once position is known to be within length, so it cannot
        // wrap. With length 10 and position 8, a size of 4 fails because 4 is greater than 2.
        if (position > keytab.length || size > keytab.length - position) {
            return 0;
        }
        if (memcpy_s(out + i * size, size, keytab.data + position, size) != 0) {
            return 0;
        }
        position += size;
    }
    return static_cast<uint32_t>(count * size);
}

// Reads record sizes and skips holes: a negative size -n marks n unused bytes, which are jumped
// over before the next size is read. For example, FF FF FF FC skips 4 bytes. A size of zero ends
// the scan, and so does the minimum int32, which has no positive negation.
int KerberosContext::KerberosReadEntrySize(KeytabValue keytab, uint64_t &position, int32_t &size)
{
    for (;;) {
        uint32_t raw = 0;
        if (!ReadU32(keytab, position, raw)) {
            return READ_FAIL;
        }
        size = static_cast<int32_t>(raw);
        if (size >= 0) {
            break;
        }
        if (size == std::numeric_limits<int32_t>::min()) {
            return READ_FAIL;
        }
        uint64_t hole = static_cast<uint64_t>(-static_cast<int64_t>(size));
        // keytab.length - position cannot wrap here, because ReadU32 has just read within bounds.
        if (hole > keytab.length - position) {
            return READ_FAIL;
        }
        position += hole;
    }
    return size > 0 ? READ_OK : READ_FAIL;
}

int KerberosContext::KerberosReadEntryPrincipalRealm(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    return ReadCountedText(keytab, position, entry->principal->realm) ? READ_OK : READ_FAIL;
}

int KerberosContext::KerberosReadEntryPrincipalData(KeytabValue keytab, int32_t index, uint64_t &position,
                                                    krb5_keytab_entry *entry)
{
    // The index is checked against the component count that KerberosReadEntryPrincipal set.
    if (index < 0 || index >= entry->principal->length) {
        return READ_FAIL;
    }
    return ReadCountedText(keytab, position, entry->principal->data[index]) ? READ_OK : READ_FAIL;
}

// Reads the component count, the realm, each component and then the 32-bit name type, in that
// order.
int KerberosContext::KerberosReadEntryPrincipal(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    int32_t count = 0;
    if (!ReadLength(keytab, position, count)) {
        return READ_FAIL;
    }
    auto *principal = static_cast<krb5_principal_data *>(calloc(1, sizeof(krb5_principal_data)));
    if (principal == nullptr) {
        return READ_FAIL;
    }
    principal->magic = KV5M_PRINCIPAL;
    // The principal is attached to the entry before its parts are read, so a failure part-way
    // leaves them for KerberosFreeEntry to release.
    entry->principal = principal;
    if (KerberosReadEntryPrincipalRealm(keytab, position, entry) != READ_OK) {
        return READ_FAIL;
    }
    // calloc leaves unread components null, which free accepts. length is set only after the array
    // exists, so KerberosFreeEntryPrincipalData walks only allocated slots.
    principal->data = static_cast<krb5_data *>(calloc(static_cast<size_t>(count), sizeof(krb5_data)));
    if (principal->data == nullptr) {
        return READ_FAIL;
    }
    principal->length = count;
    for (int32_t i = 0; i < count; ++i) {
        if (KerberosReadEntryPrincipalData(keytab, i, position, entry) != READ_OK) {
            return READ_FAIL;
        }
    }
    uint32_t nameType = 0;
    if (!ReadU32(keytab, position, nameType)) {
        return READ_FAIL;
    }
    principal->type = static_cast<krb5_int32>(nameType);
    return READ_OK;
}

int KerberosContext::KerberosReadEntryTSVNo(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    uint32_t timestamp = 0;
    uint8_t vno = 0;
    // The 8-bit version read here may be replaced later by the record's trailing 32-bit version.
    if (!ReadU32(keytab, position, timestamp) || !ReadU8(keytab, position, vno)) {
        return READ_FAIL;
    }
    entry->timestamp = static_cast<krb5_timestamp>(timestamp);
    entry->vno = vno;
    return READ_OK;
}

int KerberosContext::KerberosReadEntryKey(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    uint16_t type = 0;
    if (!ReadU16(keytab, position, type)) {
        return READ_FAIL;
    }
    int32_t length = 0;
    if (!ReadLength(keytab, position, length)) {
        return READ_FAIL;
    }
    entry->key.magic = KV5M_KEYBLOCK;
    // The 16-bit key type is stored as a signed enctype, so values from 0x8000 upward become
    // negative.
    entry->key.enctype = static_cast<int16_t>(type);
    auto *contents = static_cast<krb5_octet *>(malloc(static_cast<size_t>(length)));
    if (contents == nullptr) {
        return READ_FAIL;
    }
    // Owned by the entry from here, so a failed read below still wipes it.
    entry->key.contents = contents;
    entry->key.length = static_cast<unsigned int>(length);
    if (KerberosRead(keytab, contents, 1, static_cast<size_t>(length), position) != static_cast<uint32_t>(length)) {
        return READ_FAIL;
    }
    return READ_OK;
}

int KerberosContext::KerberosReadEntryContent(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    // Fields are read in record order, and the first reader that fails stops the rest.
    if (KerberosReadEntryPrincipal(keytab, position, entry) != READ_OK ||
        KerberosReadEntryTSVNo(keytab, position, entry) != READ_OK ||
        KerberosReadEntryKey(keytab, position, entry) != READ_OK) {
        return READ_FAIL;
    }
    return READ_OK;
}

int KerberosContext::KerberosReadEntry(KeytabValue keytab, uint64_t &position, krb5_keytab_entry *entry)
{
    // The entry is zeroed first, so that on any failure its pointers are either null or owned by
    // it. A failure to read a size, including at the end of the data, is what ends the scan in
    // KerberosGetEntry.
    memset_s(entry, sizeof(*entry), 0, sizeof(*entry));
    entry->magic = KV5M_KEYTAB_ENTRY;
    int32_t size = 0;
    if (KerberosReadEntrySize(keytab, position, size) != READ_OK) {
        return READ_FAIL;
    }
    const uint64_t start = position;
    // 64-bit, so a size near 2^31 cannot wrap the end of the record.
    const uint64_t end = start + static_cast<uint64_t>(size);
    if (end > keytab.length) {
        // A record that claims more bytes than there are is truncated.
        return READ_FAIL;
    }
    if (KerberosReadEntryContent(keytab, position, entry) != READ_OK) {
        KerberosFreeEntry(entry);
        return READ_FAIL;
    }
    // The 32-bit version is read only if at least four record bytes remain after the fields. A
    // zero value keeps the 8-bit version.
    if (end >= position + 4) {
        uint32_t vno32 = 0;
        uint64_t at = position;
        // Optional field: absent when the bytes end first.
        if (ReadU32(keytab, at, vno32)) {
            position = at;
            if (vno32 != 0) {
                entry->vno = vno32;
            }
        }
    }
    // Fields that ran past the declared size make the record malformed.
    if (position > end) {
        KerberosFreeEntry(entry);
        return READ_FAIL;
    }
    // Any bytes between the last field and the declared end are skipped.
    position = end;
    return READ_OK;
}

void KerberosContext::KerberosFreeEntryPrincipalData(krb5_keytab_entry *entry)
{
    if (entry->principal == nullptr || entry->principal->data == nullptr) {
        return;
    }
    // Each component's text is freed, then the array; the length is reset so that a second call
    // has nothing to walk.
    for (int32_t i = 0; i < entry->principal->length; ++i) {
        free(entry->principal->data[i].data);
    }
    free(entry->principal->data);
    entry->principal->data = nullptr;
    entry->principal->length = 0;
}

void KerberosContext::KerberosFreeEntry(krb5_keytab_entry *entry)
{
    if (entry == nullptr) {
        return;
    }
    if (entry->principal != nullptr) {
        KerberosFreeEntryPrincipalData(entry);
        free(entry->principal->realm.data);
        free(entry->principal);
        entry->principal = nullptr;
    }
    // The key is wiped even when only its contents were allocated and the read failed.
    WipeAndFree(entry->key.contents, entry->key.length);
    entry->key.contents = nullptr;
    entry->key.length = 0;
}

bool KerberosContext::KerberosTSAfter(krb5_timestamp a, krb5_timestamp b)
{
    // The comparison is unsigned, so a timestamp with its top bit set still orders after smaller
    // ones. For example, 0x80000000 comes after 0x7FFFFFFF.
    return static_cast<uint32_t>(a) > static_cast<uint32_t>(b);
}

bool KerberosContext::KerberosMoreRecent(const krb5_keytab_entry *a, const krb5_keytab_entry *b)
{
    // Version numbers wrap past 255: a low version newer in time beats a
    // high one.
    if (!KerberosTSAfter(b->timestamp, a->timestamp) && a->vno <= 127 && b->vno >= 241) {
        return true;
    }
    if (!KerberosTSAfter(a->timestamp, b->timestamp) && a->vno >= 241 && b->vno <= 127) {
        return false;
    }
    // Example: an entry a with version 2 that is no older than b with version 250 wins above;
    // otherwise plain version order decides.
    return a->vno > b->vno;
}

// Merges the candidate into current, the best entry so far. The entry that is not kept is freed,
// and the kept one is shallow-copied into current together with its ownership. Returns 0 only on
// an exact version match, which ends the scan.
int KerberosContext::KerberosCompareEntry(krb5_kvno wantedVno, krb5_keytab_entry *current, krb5_keytab_entry *candidate,
                                          int &found)
{
    const bool haveCurrent = current->principal != nullptr;
    // With no wanted version, or a candidate that carries version 0, the more recent entry wins
    // and the scan goes on.
    if (wantedVno == 0 || candidate->vno == 0) {
        if (haveCurrent && !KerberosMoreRecent(candidate, current)) {
            Api::krb5KTFreeEntryAPI(mContext, candidate);
        } else {
            if (haveCurrent) {
                Api::krb5KTFreeEntryAPI(mContext, current);
            }
            *current = *candidate;
            found = 1;
        }
        return 1;
    }
    if (candidate->vno == wantedVno) {
        if (haveCurrent) {
            Api::krb5KTFreeEntryAPI(mContext, current);
        }
        *current = *candidate;
        found = 1;
        return 0;
    }
    // A candidate that matches only the low 8 bits of the wanted version is kept while no entry is
    // held, and the scan goes on in search of an exact match.
    if (candidate->vno == (wantedVno & 0xFF) && !haveCurrent) {
        *current = *candidate;
        found = 1;
        return 1;
    }
    Api::krb5KTFreeEntryAPI(mContext, candidate);
    return 1;
}

// The leading 16-bit format version is read and skipped, then the records are scanned from that
// point. Entries of other principals or key types are freed. Whatever is best when the scan stops
// goes to entryOut, which then owns it.
AuthResult KerberosContext::KerberosGetEntry(KeytabValue keytab, krb5_kvno wantedVno, krb5_enctype wantedType,
                                             krb5_keytab_entry *entryOut)
{
    uint64_t position = 0;
    uint16_t formatVersion = 0;
    if (!ReadU16(keytab, position, formatVersion)) {
        return {1, "read ktVNo error"};
    }
    krb5_keytab_entry current;
    memset_s(&current, sizeof(current), 0, sizeof(current));
    int found = 0;
    for (;;) {
        krb5_keytab_entry candidate;
        if (KerberosReadEntry(keytab, position, &candidate) != READ_OK) {
            break;
        }
        // krb5_principal_compare returns nonzero when the principals are equal.
        const bool matches = Api::krb5PrincipalCompareAPI(mContext, candidate.principal, mPrincipal) != 0 &&
                             (wantedType == 0 || candidate.key.enctype == wantedType);
        if (!matches) {
            Api::krb5KTFreeEntryAPI(mContext, &candidate);
            continue;
        }
        if (KerberosCompareEntry(wantedVno, &current, &candidate, found) == 0) {
            break;
        }
    }
    *entryOut = current;
    if (found != 0) {
        return {0, "GetEntry succeed"};
    }
    return {1, "GetEntry Failed"};
}

}  // namespace ryx::security
