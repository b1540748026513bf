/*
 * Carries one request from a server connection to a service handler and writes its replies back.
 * With a connection record, Initialize takes the text up to the first NUL out of the record's
 * unread bytes; without one it reads up to 4096 bytes straight from the buffer event. Text replies
 * get a NUL end mark and data replies go out as given; neither writes once the record says the
 * connection is closed. The authenticated flag lives in the record, so it holds for every request
 * of the connection.
 */
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>

#include "comm/tcp/tcp_server.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
constexpr size_t MAX_SINGLE_READ = 4096;
}  // namespace

TcpContext::TcpContext(bufferevent &connection) : mConnection(&connection) {}

TcpContext::TcpContext(bufferevent &connection, std::shared_ptr<TcpConnectionRecord> record)
    : mConnection(&connection), mRecord(std::move(record))
{}

// Record example: unread bytes /a?x=1, NUL, /b, NUL yield the request /a?x=1 and leave /b with its
// NUL. Without a record, strnlen keeps only the bytes before the first NUL of the chunk read.
bool TcpContext::Initialize()
{
    if (mRecord != nullptr) {
        if (mRecord->mClosed) {
            return false;
        }
        size_t nul = mRecord->mUnread.find('\0');
        if (nul == std::string::npos) {
            return false;
        }
        mRequestData.assign(mRecord->mUnread, 0, nul);
        mRecord->mUnread.erase(0, nul + 1);
    } else {
        evbuffer *input = mConnection != nullptr ? bufferevent_get_input(mConnection) : nullptr;
        if (input == nullptr || evbuffer_get_length(input) == 0) {
            return false;
        }
        char buffer[MAX_SINGLE_READ];
        int taken = evbuffer_remove(input, buffer, std::min(evbuffer_get_length(input), MAX_SINGLE_READ));
        if (taken <= 0) {
            return false;
        }
        mRequestData.assign(buffer, strnlen(buffer, static_cast<size_t>(taken)));
    }
    // A socket buffer event reports 0 here, a TLS one the bytes it moved.
    return bufferevent_flush(mConnection, EV_READ | EV_WRITE, BEV_FLUSH) >= 0;
}

std::string TcpContext::GetBodyData() const
{
    size_t mark = mRequestData.find('?');
    return mark == std::string::npos ? mRequestData : mRequestData.substr(mark + 1);
}

// Looks after the first ? and then after each &, compares keyLength characters with key and
// expects = next; e.g. /a?id=7&name=bob with key name and keyLength 4 fails at 2, matches at 8 and
// returns bob. A separator at limit - 1 or later, or no match, gives an empty string.
std::string TcpContext::FindQueryFromRequestData(const std::string &text, uint64_t limit, const std::string &key,
                                                 uint64_t keyLength)
{
    size_t separator = text.find('?');
    while (separator != std::string::npos) {
        if (separator + 1 >= limit) {
            return "";
        }
        size_t pos = separator + 1;
        size_t matched = 0;
        while (matched < keyLength && matched < key.size() && pos < text.size() && text[pos] == key[matched]) {
            ++pos;
            ++matched;
        }
        if (matched == keyLength && pos < text.size() && text[pos] == '=') {
            size_t start = pos + 1;
            size_t end = text.find('&', start);
            return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        separator = text.find('&', pos);
    }
    return "";
}

void TcpContext::SetAuthenticated(bool authenticated)
{
    if (mRecord != nullptr) {
        mRecord->mAuthenticated = authenticated;
    }
}

bool TcpContext::IsAuthenticated() const
{
    return mRecord != nullptr && mRecord->mAuthenticated;
}

// strnlen stops at an embedded NUL, so only the text before it is sent, followed by the NUL end
// mark.
bool TcpContext::Reply(const std::string &text)
{
    return Write(text.c_str(), strnlen(text.c_str(), text.size()), true);
}

bool TcpContext::Reply(const char *data, uint32_t length)
{
    if (data == nullptr && length != 0) {
        RYX_LOG_ERROR("Write data back to tcp client failed");
        return false;
    }
    return Write(data, length, false);
}

// The record outlives FreeConnection, which marks it closed and clears its connection, so a
// handler still holding this context writes nothing afterwards.
bool TcpContext::Write(const char *data, size_t length, bool addNul)
{
    bool gone = mConnection == nullptr || (mRecord != nullptr && (mRecord->mClosed || mRecord->mConnection == nullptr));
    if (gone || (length > 0 && bufferevent_write(mConnection, data, length) != 0) ||
        (addNul && bufferevent_write(mConnection, "", 1) != 0)) {
        RYX_LOG_ERROR("Write data back to tcp client failed");
        return false;
    }
    return true;
}

}  // namespace ryx::rpc
