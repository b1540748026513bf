// Key-store copies and exported files, read and written only through the
// platform callbacks.
//
// A copy: "VYQKSF01", u32 format 1, u64 generation, u32 payload length,
// payload, SHA-256 of everything before it. The copies are never truncated
// by the open callback, so each copy delimits itself; a shorter write zeroes
// the stale tail.
#include <openssl/evp.h>

#include <cstring>

#include "vyq_instance.h"

namespace vyq {
namespace {

// Magic of a store copy; ReadCopy requires it at offset 0.
constexpr char kStoreMagic[8] = {'V', 'Y', 'Q', 'K', 'S', 'F', '0', '1'};
// Magic of a password-protected master-key file, written by ExportMkFile and checked by
// ImportMkFile.
constexpr char kMkMagic[8] = {'V', 'Y', 'Q', 'M', 'K', 'F', '0', '1'};
constexpr uint32_t kFormat = 1;
// 8 bytes of magic, then a 4-byte format, an 8-byte generation and a 4-byte payload length.
constexpr size_t kHeaderLen = 24;
// Upper bound (64 MiB) on a payload or sealed length read from a file, checked before allocating.
constexpr uint32_t kMaxPayload = 64u << 20;

// Appends values in host byte order using their in-memory bytes. The buffer is a Secret, so
// serialized key material is wiped when the writer is destroyed.
class Writer {
public:
    Secret buf;
    void Bytes(const void *p, size_t n)
    {
        const auto *b = static_cast<const uint8_t *>(p);
        buf.b.insert(buf.b.end(), b, b + n);
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v) { Bytes(&v, 2); }
    void U32(uint32_t v) { Bytes(&v, 4); }
    void U64(uint64_t v) { Bytes(&v, 8); }
    // Length-prefixed byte string: a u32 count followed by the bytes, read back by Reader::Blob.
    void Blob(const uint8_t *p, size_t n)
    {
        U32(static_cast<uint32_t>(n));
        Bytes(p, n);
    }
};

// Reads the Writer layout. The first short read makes the reader fail for good: every later read
// returns zero and Ok stays false, so callers may read a whole record and check Ok once.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : mP(p), mN(n) {}
    bool Bytes(void *out, size_t n)
    {
        // mPos never exceeds mN, so the subtraction cannot wrap.
        if (!mOk || mN - mPos < n) {
            mOk = false;
            return false;
        }
        memcpy(out, mP + mPos, n);
        mPos += n;
        return true;
    }
    uint8_t U8()
    {
        uint8_t v = 0;
        Bytes(&v, 1);
        return v;
    }
    uint16_t U16()
    {
        uint16_t v = 0;
        Bytes(&v, 2);
        return v;
    }
    uint32_t U32()
    {
        uint32_t v = 0;
        Bytes(&v, 4);
        return v;
    }
    uint64_t U64()
    {
        uint64_t v = 0;
        Bytes(&v, 8);
        return v;
    }
    bool Blob(std::vector<uint8_t> &out)
    {
        uint32_t n = U32();
        // The declared length is checked against the bytes left before copying, so a length from a
        // damaged file cannot run past the buffer.
        if (!mOk || mN - mPos < n) {
            mOk = false;
            return false;
        }
        out.assign(mP + mPos, mP + mPos + n);
        mPos += n;
        return true;
    }
    bool Ok() const { return mOk; }

private:
    const uint8_t *mP;
    size_t mN;
    size_t mPos = 0;
    bool mOk = true;
};

// The additional data ties a wrapped key to its domain and id, so a wrapped blob moved into
// another key's record fails the GCM tag when unwrapped.
void KeyAad(uint32_t domain, uint32_t id, uint8_t aad[8])
{
    memcpy(aad, &domain, 4);
    memcpy(aad + 4, &id, 4);
}

void WriteDomain(Writer &w, const Domain &d)
{
    w.U32(d.info.domainId);
    w.U8(d.info.origin);
    w.Bytes(d.info.desc, sizeof(d.info.desc));
    w.U8(d.info.type);
    w.U8(d.hasKeyType ? 1 : 0);
    w.U16(d.keyType.keyType);
    w.U32(d.keyType.keyLen);
    w.U32(d.keyType.lifeDays);
}

bool ReadDomain(Reader &r, Domain &d)
{
    d.info.domainId = r.U32();
    d.info.origin = r.U8();
    r.Bytes(d.info.desc, sizeof(d.info.desc));
    // Forces termination even if the stored description filled the whole field.
    d.info.desc[sizeof(d.info.desc) - 1] = '\0';
    d.info.type = r.U8();
    d.hasKeyType = r.U8() != 0;
    d.keyType.keyType = r.U16();
    d.keyType.keyLen = r.U32();
    d.keyType.lifeDays = r.U32();
    return r.Ok();
}

void WriteKeyMeta(Writer &w, const MasterKey &k)
{
    w.U32(k.domain);
    w.U32(k.id);
    w.U16(k.type);
    w.U8(k.status);
    w.U8(k.origin);
    w.U64(static_cast<uint64_t>(k.created));
    w.U64(static_cast<uint64_t>(k.expires));
}

bool ReadKeyMeta(Reader &r, MasterKey &k)
{
    k.domain = r.U32();
    k.id = r.U32();
    k.type = r.U16();
    k.status = r.U8();
    k.origin = r.U8();
    k.created = static_cast<int64_t>(r.U64());
    k.expires = static_cast<int64_t>(r.U64());
    // Also rejects any status above VYQ_MK_TOBEACTIVE.
    return r.Ok() && k.status <= VYQ_MK_TOBEACTIVE;
}

// Unmasked copy of a key.
Secret Plain(Instance *inst, const MasterKey &k)
{
    Secret s;
    s.b = k.masked.b;
    // The copy is unmasked in place and wiped when the returned Secret goes out of scope.
    ApplyMask(inst, s.data(), s.size());
    return s;
}

// Payload of a copy; keys are wrapped under kek.
uint32_t Serialize(Instance *inst, const StoreState &st, const Secret &kek, bool keepDomain, uint32_t onlyDomain,
                   Secret &out)
{
    Writer p;
    const RootKey &root = st.root;
    p.U16(root.version);
    p.U16(root.origin);
    p.U64(static_cast<uint64_t>(root.created));
    p.U64(static_cast<uint64_t>(root.expires));
    p.U32(root.iterations);
    p.U32(root.lifeDays);
    p.Bytes(root.salt, sizeof(root.salt));
    // For a hardware root (origin 1) an empty blob stands for the material, and Adopt recovers the
    // material through HwUnwrap from hwWrapped.
    if (root.origin == 1) {
        p.Blob(nullptr, 0);  // only the hardware can unwrap it
    } else {
        p.Blob(root.material.data(), root.material.size());
    }
    p.Blob(root.hwPersistent.data(), root.hwPersistent.size());
    p.Blob(root.hwWrapped.data(), root.hwWrapped.size());
    // Each count is written ahead of its records, and the same filter both counts and writes. With
    // keepDomain false every domain and key is taken.
    uint32_t nd = 0;
    for (const auto &d : st.domains) {
        nd += (!keepDomain || d.info.domainId == onlyDomain) ? 1 : 0;
    }
    p.U32(nd);
    for (const auto &d : st.domains) {
        if (!keepDomain || d.info.domainId == onlyDomain) {
            WriteDomain(p, d);
        }
    }
    uint32_t nk = 0;
    for (const auto &k : st.keys) {
        nk += (!keepDomain || k.domain == onlyDomain) ? 1 : 0;
    }
    p.U32(nk);
    for (const auto &k : st.keys) {
        if (keepDomain && k.domain != onlyDomain) {
            continue;
        }
        WriteKeyMeta(p, k);
        Secret plain = Plain(inst, k);
        uint8_t aad[8];
        KeyAad(k.domain, k.id, aad);
        std::vector<uint8_t> wrapped;
        // Each key is unmasked, wrapped under kek with its domain and id as AAD, and stored as a
        // blob. Any sealing failure abandons the whole payload.
        uint32_t rc = GcmSeal(kek.data(), aad, sizeof(aad), plain.data(), plain.size(), wrapped);
        if (rc != VYQ_OK) {
            return rc;
        }
        p.Blob(wrapped.data(), wrapped.size());
    }
    Writer w;
    w.Bytes(kStoreMagic, sizeof(kStoreMagic));
    w.U32(kFormat);
    w.U64(st.generation);
    w.U32(static_cast<uint32_t>(p.buf.size()));
    w.Bytes(p.buf.data(), p.buf.size());
    uint8_t digest[32];
    unsigned int dlen = 0;
    // The SHA-256 covers the header and payload together; ReadCopy recomputes it over the same
    // bytes.
    if (EVP_Digest(w.buf.data(), w.buf.size(), digest, &dlen, EVP_sha256(), nullptr) != 1) {
        return VYQ_ERR_CRYPTO;
    }
    w.Bytes(digest, sizeof(digest));
    // Swapping moves the bytes into out without leaving a second, unwiped copy.
    out.b.swap(w.buf.b);
    return VYQ_OK;
}

// Parses a verified payload; key material stays wrapped in "wrapped".
struct Parsed {
    StoreState st;
    std::vector<std::vector<uint8_t>> wrapped;
};

// Reads the layout Serialize writes, keeping wrapped[i] paired with keys[i]. The loops also stop
// once the reader fails, so a huge count from bad data ends at the first short read.
bool ParsePayload(const uint8_t *p, size_t n, Parsed &out)
{
    Reader r(p, n);
    RootKey &root = out.st.root;
    root.version = r.U16();
    root.origin = r.U16();
    root.created = static_cast<int64_t>(r.U64());
    root.expires = static_cast<int64_t>(r.U64());
    root.iterations = r.U32();
    root.lifeDays = r.U32();
    r.Bytes(root.salt, sizeof(root.salt));
    if (!r.Blob(root.material.b) || !r.Blob(root.hwPersistent) || !r.Blob(root.hwWrapped)) {
        return false;
    }
    uint32_t nd = r.U32();
    for (uint32_t i = 0; r.Ok() && i < nd; ++i) {
        Domain d;
        if (!ReadDomain(r, d)) {
            return false;
        }
        out.st.domains.push_back(d);
    }
    uint32_t nk = r.U32();
    for (uint32_t i = 0; r.Ok() && i < nk; ++i) {
        MasterKey k;
        std::vector<uint8_t> w;
        if (!ReadKeyMeta(r, k) || !r.Blob(w)) {
            return false;
        }
        out.st.keys.push_back(std::move(k));
        out.wrapped.push_back(std::move(w));
    }
    return r.Ok();
}

// kMissing means the exists callback reports no file; kUnopenable means open failed; kDamaged
// covers bad magic, format or length, a short read, or a digest mismatch.
enum class CopyState { kOk, kMissing, kUnopenable, kDamaged };

// Reads one complete copy; raw gets its bytes, openError why it did not open.
CopyState ReadCopy(Instance *inst, const std::string &name, Secret &raw, uint64_t *generation, int *openError = nullptr)
{
    if (inst->cb.exists(name.c_str()) == 0) {
        return CopyState::kMissing;
    }
    void *h = inst->cb.open(name.c_str(), 0);
    if (h == nullptr) {
        if (openError != nullptr) {
            *openError = inst->cb.lastError();
        }
        return CopyState::kUnopenable;
    }
    // The copy counts as damaged unless every check below passes. *generation is filled from the
    // header before the digest is checked, so callers rely on it only with kOk.
    CopyState result = CopyState::kDamaged;
    raw.Wipe();
    raw.b.resize(kHeaderLen);
    if (inst->cb.read(raw.data(), kHeaderLen, h) == 1 && memcmp(raw.data(), kStoreMagic, 8) == 0) {
        uint32_t format;
        uint32_t len;
        memcpy(&format, raw.data() + 8, 4);
        memcpy(generation, raw.data() + 12, 8);
        memcpy(&len, raw.data() + 20, 4);
        // The length is checked against kMaxPayload before resizing, so a damaged header cannot
        // force a huge allocation.
        if (format == kFormat && len <= kMaxPayload) {
            raw.b.resize(kHeaderLen + len + 32);
            if (inst->cb.read(raw.data() + kHeaderLen, len + 32, h) == 1) {
                uint8_t digest[32];
                unsigned int dlen = 0;
                // The digest is compared in constant time.
                if (EVP_Digest(raw.data(), kHeaderLen + len, digest, &dlen, EVP_sha256(), nullptr) == 1 &&
                    CRYPTO_memcmp(digest, raw.data() + kHeaderLen + len, 32) == 0) {
                    result = CopyState::kOk;
                }
            }
        }
    }
    // The handle is closed on every path after a successful open.
    inst->cb.close(h);
    return result;
}

uint32_t WriteBytes(Instance *inst, const std::string &name, const uint8_t *data, size_t len, bool notify)
{
    // The first seek's result is taken as the current file size; the position is then rewound so
    // that the new image overwrites from the start.
    void *h = inst->cb.open(name.c_str(), 2);
    uint32_t rc = VYQ_ERR_KSF_WRITE;
    if (h != nullptr) {
        int64_t end = inst->cb.seek(h, 0, 2);
        bool ok = inst->cb.seek(h, 0, 0) >= 0 && inst->cb.write(data, len, h) == 1;
        // Copies are never truncated, so any tail beyond the new image is zeroed: an old 500-byte
        // copy rewritten with 300 bytes gets 200 zero bytes.
        if (ok && end > static_cast<int64_t>(len)) {
            std::vector<uint8_t> zeros(static_cast<size_t>(end) - len, 0);
            ok = inst->cb.write(zeros.data(), zeros.size(), h) == 1;
        }
        ok = ok && inst->cb.flush(h) == 0;
        // Close is attempted even after an earlier failure, and a failed close also fails the
        // write.
        ok = inst->cb.close(h) == 0 && ok;
        rc = ok ? VYQ_OK : VYQ_ERR_KSF_WRITE;
    }
    if (rc != VYQ_OK) {
        int err = inst->cb.lastError();
        // A failure logs the platform's last error and queues YELT_NTF_WRITE_FAIL with the result
        // code as a 64-bit value. A success queues the file name, but only when notify is set.
        VYQ_LOG(inst, 2, "write key store copy %s failed, error %d (%s)", name.c_str(), err, strerror(err));
        uint64_t code = rc;
        Queue(inst, YELT_NTF_WRITE_FAIL, &code, sizeof(code));
    } else if (notify) {
        Queue(inst, YELT_NTF_KSF_UPDATE, name.data(), name.size(), true);
    }
    return rc;
}

// Unwraps every key of a parsed copy into the instance's mask.
uint32_t Unwrap(Instance *inst, Parsed &parsed, const Secret &kek)
{
    // Each wrapped blob is opened with the kek and the key's AAD straight into k.masked, then
    // masked at once. A tag mismatch means a damaged copy and becomes VYQ_ERR_KSF_CORRUPT. The
    // loop stops at the first failure.
    for (size_t i = 0; i < parsed.st.keys.size(); ++i) {
        MasterKey &k = parsed.st.keys[i];
        uint8_t aad[8];
        KeyAad(k.domain, k.id, aad);
        const auto &w = parsed.wrapped[i];
        uint32_t rc = GcmOpen(kek.data(), aad, sizeof(aad), w.data(), w.size(), k.masked);
        if (rc != VYQ_OK) {
            return rc == VYQ_ERR_MISMATCH ? VYQ_ERR_KSF_CORRUPT : rc;
        }
        ApplyMask(inst, k.masked.data(), k.masked.size());
    }
    return VYQ_OK;
}

uint32_t HwUnwrap(Instance *inst, RootKey &root)
{
    if (!inst->hw) {
        VYQ_LOG(inst, 2, "key store root key needs the hardware key manager");
        return VYQ_ERR_HW;
    }
    // The hardware root key is loaded once from the persistent data, and its handle is kept on the
    // instance for later calls.
    if (inst->hwHandle == nullptr &&
        inst->cb.hwLoadRootKey(inst->rec, root.hwPersistent.data(), static_cast<uint32_t>(root.hwPersistent.size()),
                               &inst->hwHandle) != 0) {
        return VYQ_ERR_HW;
    }
    uint8_t *extra = nullptr;
    uint32_t extraLen = 0;
    if (inst->cb.hwGetDecExtraData(inst->rec, &extra, &extraLen) != 0) {
        return VYQ_ERR_HW;
    }
    // The output buffer holds the wrapped size plus 64 bytes, and the decrypted material must come
    // back exactly 32 bytes long.
    Secret out(root.hwWrapped.size() + 64);
    uint32_t outLen = static_cast<uint32_t>(out.size());
    VyqHwBuffs buffs{root.hwWrapped.data(), static_cast<uint32_t>(root.hwWrapped.size()), out.data(), &outLen};
    if (inst->cb.hwDecData(inst->rec, inst->hwHandle, extra, extraLen, &buffs) != 0 || outLen != 32) {
        return VYQ_ERR_HW;
    }
    out.b.resize(outLen);
    root.material = out;
    return VYQ_OK;
}

// Makes a parsed copy the instance state.
uint32_t Adopt(Instance *inst, Parsed &parsed, uint64_t generation)
{
    RootKey &root = parsed.st.root;
    if (root.origin == 1) {
        uint32_t rc = HwUnwrap(inst, root);
        if (rc != VYQ_OK) {
            return rc;
        }
    }
    Secret kek;
    // When a kek is already derived and the material, salt and iterations are unchanged, that kek
    // is reused, which skips another PBKDF2 run on each reload.
    bool sameRoot = inst->kek.size() == 32 && inst->state.root.material.b == root.material.b &&
                    memcmp(inst->state.root.salt, root.salt, sizeof(root.salt)) == 0 &&
                    inst->state.root.iterations == root.iterations;
    uint32_t rc = sameRoot ? VYQ_OK : DeriveKek(root, kek);
    if (sameRoot) {
        kek = inst->kek;
    }
    if (rc == VYQ_OK) {
        rc = Unwrap(inst, parsed, kek);
    }
    // On any failure the instance state and kek stay as they were. They are replaced together, and
    // only after every key has unwrapped.
    if (rc != VYQ_OK) {
        return rc;
    }
    parsed.st.generation = generation;
    inst->state = std::move(parsed.st);
    inst->kek = kek;
    return VYQ_OK;
}

// Called only on raw bytes that ReadCopy returned as kOk, so the length at offset 20 is known to
// fit.
uint32_t ParseCopy(const Secret &raw, Parsed &parsed)
{
    uint32_t len;
    memcpy(&len, raw.data() + 20, 4);
    return ParsePayload(raw.data() + kHeaderLen, len, parsed) ? VYQ_OK : VYQ_ERR_KSF_CORRUPT;
}

uint64_t PeekGeneration(Instance *inst, const std::string &name, bool *ok)
{
    Secret raw;
    uint64_t gen = 0;
    *ok = ReadCopy(inst, name, raw, &gen) == CopyState::kOk;
    return gen;
}

// The generation on disk, from the first copy that reads: a primary that
// cannot be read would otherwise make every call load the store again.
void NoteDiskGeneration(Instance *inst, uint64_t fallback)
{
    // Tries the primary, then the standby. If neither reads, diskCopy falls back to 0 and diskGen
    // to the given generation.
    for (int i = 0; i < 2; ++i) {
        bool ok = false;
        uint64_t g = PeekGeneration(inst, inst->names[i], &ok);
        if (ok) {
            inst->diskCopy = i;
            inst->diskGen = g;
            return;
        }
    }
    inst->diskCopy = 0;
    inst->diskGen = fallback;
}

const char *CopyName(int i)
{
    return i == 0 ? "primary" : "standby";
}

}  // namespace

uint32_t NewRoot(Instance *inst, RootKey &root)
{
    root = RootKey();
    root.created = Now();
    root.lifeDays = inst->rkCfg.lifeDays;
    // Expiry is lifeDays whole days after creation: 3650 days adds 315,360,000 seconds.
    root.expires = root.created + static_cast<int64_t>(root.lifeDays) * 86400;
    root.iterations = inst->rkCfg.iterations;
    root.material.b.resize(32);
    uint32_t rc = RandomBytes(root.salt, sizeof(root.salt));
    if (rc == VYQ_OK) {
        rc = RandomBytes(root.material.data(), 32);
    }
    // Without hardware the root ends here with origin 0, and its material is stored in the copy
    // itself. A random-generation failure also returns here.
    if (rc != VYQ_OK || !inst->hw) {
        return rc;
    }
    // Hardware: the material rests wrapped by the key manager.
    if (inst->hwHandle != nullptr) {
        // Any earlier hardware root key is removed before a new one is created in its place.
        inst->cb.hwRemoveKey(inst->rec, inst->hwHandle);
        inst->hwHandle = nullptr;
    }
    uint32_t plen = 0;
    // The persistent-data length the callback reports must be between 1 and 65536 bytes.
    if (inst->cb.hwGetPersistentDataLen(inst->rec, &plen) != 0 || plen == 0 || plen > 65536) {
        return VYQ_ERR_HW;
    }
    root.hwPersistent.assign(plen, 0);
    // The callback may shrink plen. A value larger than the buffer is refused, and the data is
    // trimmed to the returned length.
    if (inst->cb.hwNewRootKey(inst->rec, root.hwPersistent.data(), &plen, &inst->hwHandle) != 0 ||
        plen > root.hwPersistent.size()) {
        return VYQ_ERR_HW;
    }
    root.hwPersistent.resize(plen);
    uint8_t *extra = nullptr;
    uint32_t extraLen = 0;
    uint32_t clen = 0;
    if (inst->cb.hwGetEncExtraData(inst->rec, &extra, &extraLen) != 0) {
        return VYQ_ERR_HW;
    }
    if (inst->cb.hwGetCipherLen(inst->rec, 32, &clen) != 0 || clen == 0 || clen > 65536) {
        free(extra);  // the encrypt call would have taken it
        return VYQ_ERR_HW;
    }
    root.hwWrapped.assign(clen, 0);
    VyqHwBuffs buffs{root.material.data(), 32, root.hwWrapped.data(), &clen};
    // The key manager encrypts the material. Only hwPersistent and hwWrapped go into the store,
    // and origin 1 tells Serialize to leave out the plain material.
    if (inst->cb.hwEncData(inst->rec, inst->hwHandle, extra, extraLen, &buffs) != 0 || clen > root.hwWrapped.size()) {
        return VYQ_ERR_HW;
    }
    root.hwWrapped.resize(clen);
    root.origin = 1;
    return VYQ_OK;
}

uint32_t LoadStore(Instance *inst, bool *created)
{
    *created = false;
    Secret raw[2];
    uint64_t gen[2] = {0, 0};
    CopyState cs[2];
    int openError[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        cs[i] = ReadCopy(inst, inst->names[i], raw[i], &gen[i], &openError[i]);
        // Damaged copies are reported as they are found, before a copy is chosen.
        if (cs[i] == CopyState::kDamaged) {
            VYQ_LOG(inst, 2, "key store copy %d is damaged", i);
            Queue(inst, YELT_NTF_KSF_CORRUPT, inst->names[i].data(), inst->names[i].size(), true);
        }
    }
    // With no copy at all, nothing is loaded and the state is left untouched; created tells the
    // caller so.
    if (cs[0] == CopyState::kMissing && cs[1] == CopyState::kMissing) {
        *created = true;
        return VYQ_OK;
    }
    int use = -1;
    // The higher generation wins, and the primary wins ties. A primary at 5 and a standby at 7,
    // both intact, loads the standby.
    if (cs[0] == CopyState::kOk && (cs[1] != CopyState::kOk || gen[0] >= gen[1])) {
        use = 0;
    } else if (cs[1] == CopyState::kOk) {
        use = 1;
    }
    for (int i = 0; i < 2; ++i) {
        if (cs[i] == CopyState::kUnopenable) {
            // Unreadable copies are logged only after the choice, so the message can name the copy
            // being used instead.
            VYQ_LOG(inst, 2, "%s key store %s cannot be read, error %d (%s)%s%s", CopyName(i), inst->names[i].c_str(),
                    openError[i], strerror(openError[i]), use < 0 ? "" : "; working from the other copy, ",
                    use < 0 ? "" : inst->names[use].c_str());
        }
    }
    if (use < 0) {
        VYQ_LOG(inst, 2, "no intact key store copy");
        Queue(inst, YELT_NTF_KSF_OPENFAIL, nullptr, 0);
        return VYQ_ERR_KSF_CORRUPT;
    }
    Parsed parsed;
    uint32_t rc = ParseCopy(raw[use], parsed);
    if (rc == VYQ_OK) {
        rc = Adopt(inst, parsed, gen[use]);
    }
    if (rc != VYQ_OK) {
        return rc;
    }
    int other = 1 - use;
    // The other copy is rewritten with the exact bytes just loaded, generation included, so both
    // copies match afterwards; in the example above the primary becomes generation 7.
    if (cs[other] != CopyState::kOk || gen[other] != gen[use]) {
        // Restore the damaged, missing or older copy from the intact one.
        if (WriteBytes(inst, inst->names[other], raw[use].data(), raw[use].size(), true) != VYQ_OK) {
            // A failed restore still leaves one good copy, so the load succeeds and only the
            // notice is queued.
            Queue(inst, YELT_NTF_ONE_KSF_CORRUPT, inst->names[other].data(), inst->names[other].size(), true);
        }
    }
    // Records the copy and generation that later SyncStore calls compare against.
    NoteDiskGeneration(inst, gen[use]);
    return VYQ_OK;
}

uint32_t SyncStore(Instance *inst)
{
    bool ok = false;
    // A cheap check: only the copy named by diskCopy is read and hashed, and an unchanged
    // generation means no other process has written since.
    uint64_t g = PeekGeneration(inst, inst->names[inst->diskCopy], &ok);
    if (ok && g == inst->diskGen) {
        return VYQ_OK;
    }
    bool created = false;
    // A changed, damaged or missing copy triggers a full reload, which also repairs the copies.
    uint32_t rc = LoadStore(inst, &created);
    if (rc == VYQ_OK && created) {
        // Both copies vanished: write what we hold again.
        return PersistStore(inst);
    }
    return rc;
}

uint32_t PersistStore(Instance *inst)
{
    // The new generation exceeds both the in-memory value and the last one seen on disk: a state
    // at 4 with a disk at 6 gives 7.
    inst->state.generation = std::max(inst->state.generation, inst->diskGen) + 1;
    Secret raw;
    uint32_t rc = Serialize(inst, inst->state, inst->kek, false, 0, raw);
    // The same bytes go to the primary, then the standby. The loop stops at the first failed
    // write, so the standby is left untouched when the primary fails.
    for (int i = 0; rc == VYQ_OK && i < 2; ++i) {
        rc = WriteBytes(inst, inst->names[i], raw.data(), raw.size(), true);
    }
    // Memory images never change; the generation read back tells.
    NoteDiskGeneration(inst, inst->state.generation);
    return rc;
}

uint32_t EraseStore(Instance *inst)
{
    uint32_t rc = VYQ_OK;
    // Each existing copy is overwritten with random bytes of its current length, then flushed,
    // closed and removed. A failure on one copy is recorded, and the other copy is still
    // processed.
    for (const auto &name : inst->names) {
        if (inst->cb.exists(name.c_str()) == 0) {
            continue;
        }
        void *h = inst->cb.open(name.c_str(), 2);
        if (h == nullptr) {
            rc = VYQ_ERR_KSF_WRITE;
            continue;
        }
        int64_t end = inst->cb.seek(h, 0, 2);
        bool ok = end >= 0 && inst->cb.seek(h, 0, 0) >= 0;
        if (ok && end > 0) {
            std::vector<uint8_t> noise(static_cast<size_t>(end));
            ok =
                RandomBytes(noise.data(), noise.size()) == VYQ_OK && inst->cb.write(noise.data(), noise.size(), h) == 1;
        }
        ok = ok && inst->cb.flush(h) == 0;
        ok = inst->cb.close(h) == 0 && ok;
        ok = inst->cb.remove(name.c_str()) == 0 && ok;
        if (!ok) {
            rc = VYQ_ERR_KSF_WRITE;
        }
    }
    // The in-memory state and kek are cleared even when erasing a file failed. erased makes
    // CallGuard refuse every call that needs an initialised store.
    inst->state = StoreState();
    inst->kek.Wipe();
    inst->erased = true;
    return rc;
}

uint32_t ExportDomain(Instance *inst, const char *name, uint32_t domain)
{
    if (FindDomain(inst->state, domain) == nullptr) {
        return VYQ_ERR_NOT_FOUND;
    }
    // The export gets a root of its own, so ours never leaves the store.
    StoreState out;
    uint32_t rc = VYQ_OK;
    // Hardware is switched off only for NewRoot, so the export root has origin 0. Its material is
    // written into the export file, where ImportDomain reads it to derive the kek.
    bool hw = inst->hw;
    inst->hw = false;
    rc = NewRoot(inst, out.root);
    inst->hw = hw;
    Secret kek;
    if (rc == VYQ_OK) {
        rc = DeriveKek(out.root, kek);
    }
    // The export is a single store copy at generation 1; Serialize filters the domains and keys
    // down to the one domain.
    out.generation = 1;
    out.domains = inst->state.domains;
    Secret raw;
    if (rc == VYQ_OK) {
        // Keys are copied by Serialize from the instance state.
        out.keys.clear();
        for (const auto &k : inst->state.keys) {
            if (k.domain == domain) {
                out.keys.push_back(k);
            }
        }
        rc = Serialize(inst, out, kek, true, domain, raw);
    }
    if (rc == VYQ_OK) {
        // Written without an update notice, since the export is not a store copy.
        rc = WriteBytes(inst, name, raw.data(), raw.size(), false);
    }
    return rc;
}

uint32_t ImportDomain(Instance *inst, const char *name, uint32_t domain, uint32_t mode)
{
    Secret raw;
    uint64_t gen = 0;
    // The import file gets the full copy checks: magic, format, length and digest.
    if (ReadCopy(inst, name, raw, &gen) != CopyState::kOk) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    Parsed parsed;
    Secret kek;
    uint32_t rc = ParseCopy(raw, parsed);
    if (rc == VYQ_OK && parsed.st.root.origin == 1) {
        rc = VYQ_ERR_HW;  // bound to another key manager
    }
    if (rc == VYQ_OK) {
        rc = DeriveKek(parsed.st.root, kek);
    }
    if (rc == VYQ_OK) {
        // The unwrapped keys are masked with this instance's mask, ready to enter its state.
        rc = Unwrap(inst, parsed, kek);
    }
    if (rc != VYQ_OK) {
        return rc;
    }
    Domain *src = FindDomain(parsed.st, domain);
    if (src == nullptr) {
        return VYQ_ERR_NOT_FOUND;
    }
    // An existing domain record is kept as it is; only a missing one is copied in.
    if (FindDomain(inst->state, domain) == nullptr) {
        inst->state.domains.push_back(*src);
    }
    // Replace mode drops every key of the domain already in the store before merging.
    if (mode == VYQ_IMPORT_REPLACE) {
        auto &keys = inst->state.keys;
        for (auto it = keys.begin(); it != keys.end();) {
            it = it->domain == domain ? keys.erase(it) : it + 1;
        }
    }
    // Keys whose id is already present are skipped. An imported active key is demoted to inactive
    // when the domain already has an active key, so the existing one stays active.
    for (auto &k : parsed.st.keys) {
        if (k.domain != domain || FindKey(inst->state, k.domain, k.id) != nullptr) {
            continue;
        }
        if (k.status == VYQ_MK_ACTIVE && ActiveKey(inst->state, domain) != nullptr) {
            k.status = VYQ_MK_INACTIVE;
        }
        if (k.status == VYQ_MK_ACTIVE) {
            QueueMkChange(inst, k, VYQ_MK_CHANGE_ACTIVE);
        }
        InsertKey(inst->state, std::move(k));
    }
    // PersistStore bumps the generation and writes both copies.
    return PersistStore(inst);
}

uint32_t ExportMkFile(Instance *inst, const char *name, const uint8_t *pwd, uint32_t pwdLen, uint32_t iter)
{
    Writer p;
    // The payload holds every domain and every key in plain form, and the password-derived key
    // seals it as a whole.
    p.U32(static_cast<uint32_t>(inst->state.domains.size()));
    for (const auto &d : inst->state.domains) {
        WriteDomain(p, d);
    }
    p.U32(static_cast<uint32_t>(inst->state.keys.size()));
    for (const auto &k : inst->state.keys) {
        WriteKeyMeta(p, k);
        Secret plain = Plain(inst, k);
        p.Blob(plain.data(), plain.size());
    }
    uint8_t salt[16];
    Secret key(32);
    std::vector<uint8_t> sealed;
    uint32_t rc = RandomBytes(salt, sizeof(salt));
    if (rc == VYQ_OK) {
        rc = Pbkdf2(pwd, pwdLen, salt, sizeof(salt), iter, key.data(), key.size());
    }
    // The 32-byte header (magic, format, iterations, salt) becomes the AAD, so altering the
    // iterations or salt fails the tag on import.
    Writer w;
    w.Bytes(kMkMagic, sizeof(kMkMagic));
    w.U32(kFormat);
    w.U32(iter);
    w.Bytes(salt, sizeof(salt));
    if (rc == VYQ_OK) {
        rc = GcmSeal(key.data(), w.buf.data(), w.buf.size(), p.buf.data(), p.buf.size(), sealed);
    }
    if (rc != VYQ_OK) {
        return rc;
    }
    // The sealed bytes follow as a length-prefixed blob, so the file is 32 + 4 + 28 + payload
    // bytes long.
    w.Blob(sealed.data(), sealed.size());
    return WriteBytes(inst, name, w.buf.data(), w.buf.size(), false);
}

uint32_t ImportMkFile(Instance *inst, const char *name, const uint8_t *pwd, uint32_t pwdLen)
{
    if (inst->cb.exists(name) == 0) {
        return VYQ_ERR_NOT_FOUND;
    }
    void *h = inst->cb.open(name, 0);
    if (h == nullptr) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    uint8_t head[32];
    uint32_t iter = 0;
    uint32_t format = 0;
    uint32_t sealedLen = 0;
    std::vector<uint8_t> sealed;
    // The 32 header bytes and the sealed length are read first. The format and iteration count
    // come from offsets 8 and 12, and the salt from offset 16.
    bool ok = inst->cb.read(head, sizeof(head), h) == 1 && memcmp(head, kMkMagic, 8) == 0 &&
              inst->cb.read(&sealedLen, 4, h) == 1;
    memcpy(&format, head + 8, 4);
    memcpy(&iter, head + 12, 4);
    // The sealed length must be at least 28 bytes (IV and tag) and at most kMaxPayload.
    ok = ok && format == kFormat && sealedLen >= 28 && sealedLen <= kMaxPayload;
    if (ok) {
        sealed.resize(sealedLen);
        ok = inst->cb.read(sealed.data(), sealedLen, h) == 1;
    }
    inst->cb.close(h);
    if (!ok) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    Secret key(32);
    Secret plain;
    // The key is derived again from the password with the stored salt and iterations, and the
    // whole header is the AAD, as on export.
    uint32_t rc = Pbkdf2(pwd, pwdLen, head + 16, 16, iter, key.data(), key.size());
    if (rc == VYQ_OK) {
        rc = GcmOpen(key.data(), head, sizeof(head), sealed.data(), sealed.size(), plain);
    }
    if (rc != VYQ_OK) {
        return rc;  // VYQ_ERR_MISMATCH for a wrong password
    }
    Reader r(plain.data(), plain.size());
    StoreState in;
    // A short record makes the reader fail, which ends these loops; the Ok check below catches it.
    uint32_t nd = r.U32();
    for (uint32_t i = 0; r.Ok() && i < nd; ++i) {
        Domain d;
        if (ReadDomain(r, d)) {
            in.domains.push_back(d);
        }
    }
    uint32_t nk = r.U32();
    for (uint32_t i = 0; r.Ok() && i < nk; ++i) {
        MasterKey k;
        if (ReadKeyMeta(r, k) && r.Blob(k.masked.b)) {
            // Key lengths must run from 1 to VYQ_MK_PLAIN_LEN_MAX. A bad key returns before
            // anything is merged, so the state is left unchanged.
            if (k.masked.size() == 0 || k.masked.size() > VYQ_MK_PLAIN_LEN_MAX) {
                return VYQ_ERR_KSF_CORRUPT;
            }
            ApplyMask(inst, k.masked.data(), k.masked.size());
            in.keys.push_back(std::move(k));
        }
    }
    if (!r.Ok()) {
        return VYQ_ERR_KSF_CORRUPT;
    }
    // Domains and keys already in the store win. An imported active key is demoted when its domain
    // already has an active key.
    for (const auto &d : in.domains) {
        if (FindDomain(inst->state, d.info.domainId) == nullptr) {
            inst->state.domains.push_back(d);
        }
    }
    for (auto &k : in.keys) {
        if (FindKey(inst->state, k.domain, k.id) != nullptr) {
            continue;  // keep what the store has
        }
        if (k.status == VYQ_MK_ACTIVE && ActiveKey(inst->state, k.domain) != nullptr) {
            k.status = VYQ_MK_INACTIVE;
        }
        if (k.status == VYQ_MK_ACTIVE) {
            QueueMkChange(inst, k, VYQ_MK_CHANGE_ACTIVE);
        }
        InsertKey(inst->state, std::move(k));
    }
    return PersistStore(inst);
}

}  // namespace vyq
