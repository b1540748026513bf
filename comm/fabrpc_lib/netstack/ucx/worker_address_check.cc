#include "comm/fabrpc_lib/netstack/ucx/worker_address_check.h"

#include <sys/socket.h>
#include <ucs/algorithm/crc.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace ryx::rpc {

namespace {
// Packed worker address, as UCX 1.13 writes it (formats 0 and 1):
//   header: format in the low 4 bits; format 0 keeps its flags in the high
//   4 bits, format 1 in a second byte. Then the worker id (always in format
//   0, by flag in format 1), a client id and a name, each by flag.
//   Per device: memory-domain byte (empty flag), device length byte (last,
//   paths and system-device flags), optional paths and system-device bytes,
//   the device address. Per transport of a non-empty device: 2-byte name
//   checksum, packed attributes, length byte (last and endpoint flags), the
//   transport address.
// Format 1 extends a length whose bits are all set by one more byte.
constexpr uint8_t FORMAT_MASK = 0x0F;
constexpr uint8_t FORMAT_0 = 0;
constexpr uint8_t FORMAT_1 = 1;
constexpr uint8_t FORMAT_0_FLAG_SHIFT = 4;
constexpr uint8_t FLAG_DEBUG_NAME = 0x01;
constexpr uint8_t FLAG_WORKER_ID = 0x02;
constexpr uint8_t FLAG_CLIENT_ID = 0x04;
constexpr uint8_t FLAG_AM_ONLY = 0x08;
constexpr uint8_t KNOWN_FLAGS = FLAG_DEBUG_NAME | FLAG_WORKER_ID | FLAG_CLIENT_ID | FLAG_AM_ONLY;
constexpr uint8_t NO_DEVICE = 0xFF;
constexpr uint8_t DOMAIN_EMPTY = 0x80;
constexpr uint8_t DOMAIN_MASK_0 = 0x1F;
constexpr uint8_t DOMAIN_MASK_1 = 0x7F;
constexpr uint8_t DOMAIN_LIMIT = 32;
constexpr uint8_t DEVICE_LAST = 0x80;
constexpr uint8_t DEVICE_PATHS = 0x40;
constexpr uint8_t DEVICE_SYSTEM = 0x20;
constexpr uint8_t DEVICE_LEN_MASK = 0x1F;
constexpr uint8_t IFACE_LAST = 0x80;
constexpr uint8_t IFACE_HAS_EP = 0x40;
constexpr uint8_t IFACE_LEN_MASK = 0x3F;
constexpr uint64_t ATTR_SIZE_0 = 16;  // three floats and a word of flags
constexpr uint64_t ATTR_SIZE_1 = 8;
constexpr unsigned MAX_TRANSPORTS = 128;
constexpr uint64_t ID_SIZE = 8;

// The tcp transport's device address: a flags byte and the address family,
// then the network namespace (16 bytes) of a device on exactly 127.0.0.1,
// else the IP address. Its interface address is the port.
constexpr uint8_t TCP_FLAG_LOOPBACK = 0x01;
constexpr uint64_t TCP_DEVICE_HEADER = 2;
constexpr uint64_t TCP_NAMESPACE_SIZE = 16;
constexpr uint64_t TCP_IPV4_SIZE = 4;
constexpr uint64_t TCP_IPV6_SIZE = 16;
constexpr uint64_t TCP_IFACE_SIZE = 2;

struct Transport {
    uint16_t mChecksum;
    const uint8_t *mDevice;
    uint8_t mDeviceLen;
    uint8_t mIfaceLen;
};

// UCX reads a tcp peer's addresses at the sizes their own header gives, so
// that header is the reference: a peer's devices may differ from ours in
// kind (loopback or not) and family, and reachability is UCX's to judge.
std::string CheckTcp(const Transport &t)
{
    if (t.mDeviceLen < TCP_DEVICE_HEADER) {
        return "tcp device address too short";
    }
    uint8_t flags = t.mDevice[0];
    uint8_t family = t.mDevice[1];
    if (family != AF_INET && family != AF_INET6) {
        return "tcp device address of unknown family " + std::to_string(family);
    }
    uint64_t body = (flags & TCP_FLAG_LOOPBACK) != 0 ? TCP_NAMESPACE_SIZE
                    : family == AF_INET              ? TCP_IPV4_SIZE
                                                     : TCP_IPV6_SIZE;
    if (t.mDeviceLen < TCP_DEVICE_HEADER + body) {
        return "tcp device address too short";
    }
    return t.mIfaceLen < TCP_IFACE_SIZE ? "tcp interface address too short" : std::string();
}

class Walker {
public:
    Walker(const void *data, uint64_t len) : mData(static_cast<const uint8_t *>(data)), mLen(len) {}

    // Fills transports; empty result when the bytes end exactly where the layout does.
    std::string Walk(uint8_t &format, std::vector<Transport> &transports)
    {
        uint8_t header = 0;
        if (!Byte(header)) {
            return "empty";
        }
        format = header & FORMAT_MASK;
        uint8_t flags = static_cast<uint8_t>(header >> FORMAT_0_FLAG_SHIFT);
        if (format == FORMAT_1 && !Byte(flags)) {
            return "cut in the header";
        }
        if (format != FORMAT_0 && format != FORMAT_1) {
            return "unknown format " + std::to_string(format);
        }
        mExtended = format == FORMAT_1;
        if ((flags & ~KNOWN_FLAGS) != 0 || (flags & FLAG_AM_ONLY) != 0) {
            return "unknown header flags";
        }
        bool workerId = format == FORMAT_0 || (flags & FLAG_WORKER_ID) != 0;
        if ((workerId && !Skip(ID_SIZE)) || ((flags & FLAG_CLIENT_ID) != 0 && !Skip(ID_SIZE))) {
            return "cut in the worker ids";
        }
        uint8_t nameLen = 0;
        if ((flags & FLAG_DEBUG_NAME) != 0 && (!Byte(nameLen) || !Skip(nameLen))) {
            return "cut in the worker name";
        }
        if (mPos < mLen && mData[mPos] == NO_DEVICE) {
            return "no transport";
        }
        bool lastDevice = false;
        while (!lastDevice) {
            std::string why = Device(lastDevice, transports);
            if (!why.empty()) {
                return why;
            }
        }
        return mPos == mLen ? std::string() : "trailing bytes";
    }

private:
    bool Byte(uint8_t &value)
    {
        if (mPos >= mLen) {
            return false;
        }
        value = mData[mPos++];
        return true;
    }
    bool Skip(uint64_t n)
    {
        if (mLen - mPos < n) {
            return false;
        }
        mPos += n;
        return true;
    }
    // A length in the low bits of first, carried on in the next byte when extended.
    bool Length(uint8_t first, uint8_t mask, uint8_t &value)
    {
        value = first & mask;
        return !(mExtended && value == mask) || Byte(value);
    }

    std::string Device(bool &last, std::vector<Transport> &transports)
    {
        uint8_t domainByte = 0;
        uint8_t domain = 0;
        if (!Byte(domainByte) || !Length(domainByte, mExtended ? DOMAIN_MASK_1 : DOMAIN_MASK_0, domain)) {
            return "cut in a device";
        }
        if (domain >= DOMAIN_LIMIT) {
            return "memory domain index out of range";
        }
        uint8_t lenByte = 0;
        uint8_t deviceLen = 0;
        if (!Byte(lenByte) || !Length(lenByte, DEVICE_LEN_MASK, deviceLen)) {
            return "cut in a device";
        }
        last = (lenByte & DEVICE_LAST) != 0;
        uint8_t paths = 1;
        uint8_t system = 0;
        if (((lenByte & DEVICE_PATHS) != 0 && !Byte(paths)) || ((lenByte & DEVICE_SYSTEM) != 0 && !Byte(system))) {
            return "cut in a device";
        }
        const uint8_t *device = mData + mPos;
        if (!Skip(deviceLen)) {
            return "cut in a device";
        }
        if (paths == 0) {
            return "device without paths";
        }
        if ((domainByte & DOMAIN_EMPTY) != 0) {
            return std::string();
        }
        bool lastIface = false;
        while (!lastIface) {
            std::string why = Iface(device, deviceLen, lastIface, transports);
            if (!why.empty()) {
                return why;
            }
        }
        return std::string();
    }

    std::string Iface(const uint8_t *device, uint8_t deviceLen, bool &last, std::vector<Transport> &transports)
    {
        if (transports.size() >= MAX_TRANSPORTS) {
            return "too many transports";
        }
        Transport entry{};
        entry.mDevice = device;
        entry.mDeviceLen = deviceLen;
        if (mLen - mPos < sizeof(entry.mChecksum)) {
            return "cut in a transport";
        }
        std::memcpy(&entry.mChecksum, mData + mPos, sizeof(entry.mChecksum));
        mPos += sizeof(entry.mChecksum);
        uint64_t attrAt = mPos;
        if (!Skip(mExtended ? ATTR_SIZE_1 : ATTR_SIZE_0)) {
            return "cut in a transport";
        }
        if (!mExtended) {
            float values[3];
            std::memcpy(values, mData + attrAt, sizeof(values));
            for (float v : values) {
                if (!std::isfinite(v)) {
                    return "transport attributes out of range";
                }
            }
        }
        uint8_t lenByte = 0;
        if (!Byte(lenByte) || !Length(lenByte, IFACE_LEN_MASK, entry.mIfaceLen) || !Skip(entry.mIfaceLen)) {
            return "cut in a transport";
        }
        // A worker address never carries endpoint addresses.
        if ((lenByte & IFACE_HAS_EP) != 0) {
            return "endpoint address in a worker address";
        }
        last = (lenByte & IFACE_LAST) != 0;
        transports.push_back(entry);
        return std::string();
    }

    const uint8_t *mData;
    uint64_t mLen;
    uint64_t mPos = 0;
    bool mExtended = false;
};
}  // namespace

std::string CheckWorkerAddress(const void *peer, uint64_t peerLen, const void *own, uint64_t ownLen)
{
    if (peer == nullptr || peerLen == 0) {
        return "empty";
    }
    if (own == nullptr || ownLen == 0) {
        return "no own address to compare with";
    }
    uint8_t ownFormat = 0;
    std::vector<Transport> ownTransports;
    bool ownKnown = Walker(own, ownLen).Walk(ownFormat, ownTransports).empty();
    uint8_t peerFormat = *static_cast<const uint8_t *>(peer) & FORMAT_MASK;
    if (!ownKnown) {
        // A layout this check cannot walk (UCX's unified mode, where every
        // peer has the same transports): the peer's must match ours in format
        // and size, so UCX's reads stay within it.
        ownFormat = *static_cast<const uint8_t *>(own) & FORMAT_MASK;
        if (peerFormat != ownFormat) {
            return "format " + std::to_string(peerFormat) + " is not ours";
        }
        return peerLen == ownLen ? std::string() : "size differs from ours";
    }
    if (peerFormat != ownFormat) {
        return "format " + std::to_string(peerFormat) + " is not ours";
    }
    std::vector<Transport> peerTransports;
    std::string why = Walker(peer, peerLen).Walk(peerFormat, peerTransports);
    if (!why.empty()) {
        return why;
    }
    static const uint16_t TCP_CHECKSUM = ucs_crc16_string("tcp");
    // Any other transport we share is read at the sizes this UCX gives it
    // here: the check knows no layout of theirs to judge a peer's by.
    std::map<uint16_t, std::set<std::pair<uint8_t, uint8_t>>> known;
    for (const auto &t : ownTransports) {
        if (t.mChecksum != TCP_CHECKSUM) {
            known[t.mChecksum].emplace(t.mDeviceLen, t.mIfaceLen);
        }
    }
    for (const auto &t : peerTransports) {
        if (t.mChecksum == TCP_CHECKSUM) {
            why = CheckTcp(t);
            if (!why.empty()) {
                return why;
            }
            continue;
        }
        auto it = known.find(t.mChecksum);
        if (it != known.end() && it->second.count({t.mDeviceLen, t.mIfaceLen}) == 0) {
            return "transport address sizes differ from ours";
        }
    }
    return std::string();
}

}  // namespace ryx::rpc
