/*
 * Turns commands, reads and writes into request frames and the controller's replies into results.
 * For each exchange packCall builds a frame and parseFrame judges the answer, and hasNextCall
 * tells whether another exchange is due. A read gathers reply bodies until one is final and then
 * decodes them together, while a write moves a cursor through its elements chunk by chunk. At the
 * end complete() either wakes the thread in waitDone or calls the done function with the result,
 * which starts out as a time-out.
 */
#include "ACSRequest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ACSError.h"
#include "ACSFrame.h"

namespace {

// Little-endian bytes of one element.
template <class T>
void AppendLe(std::string& out, T value)
{
    using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                      std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    // Copying into an unsigned integer of the same size lets floating-point values travel as their
    // bit pattern, and shifting makes the byte order independent of the host: 1.0f is 0x3F800000
    // and goes out as 00 00 80 3F.
    U bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (size_t i = 0; i < sizeof bits; ++i)
        out.push_back(char(uint8_t(bits >> (8 * i))));
}

// Reverse of AppendLe. The caller guarantees sizeof(T) readable bytes at p; p needs no alignment,
// since the bytes are put together one by one.
template <class T>
T ReadLe(const char* p)
{
    using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                      std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    U bits = 0;
    for (size_t i = 0; i < sizeof bits; ++i)
        bits |= U(uint8_t(p[i])) << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Drops an incomplete element at the end, so convert() checks the total size before it comes here.
template <class T>
ACSData DecodeValues(const std::string& bytes)
{
    auto values = std::make_shared<std::vector<T>>();
    values->reserve(bytes.size() / sizeof(T));
    for (size_t at = 0; at + sizeof(T) <= bytes.size(); at += sizeof(T))
        values->push_back(ReadLe<T>(bytes.data() + at));
    return std::make_shared<ACSData::element_type>(std::move(values));
}

// Shared answer to a command or a write chunk: an acknowledgement, or an error reply.
int ParseAcknowledge(const std::string& body, unsigned char prefix)
{
    // Only the two-byte acknowledgement means success. A reply frame yields its error number, or
    // ACS_ERR_EXPECT_BODY when its body is not an error reply.
    switch (prefix) {
    case ACS_PREFIX_ACK:
        return 0;
    case ACS_PREFIX_REPLY:
    case ACS_PREFIX_REPLY_CHECKSUM:
        if (int error = ACSErrorNumber(body))
            return error;
        return ACS_ERR_EXPECT_BODY;
    default:
        return ACS_ERR_UNEXPECTED_FRAME;
    }
}

// Cuts the buffer, first sized for the largest frame, down to the length the packer returned.
void SizeFrame(std::string& frame, int length)
{
    frame.resize(size_t(length));
}

}  // namespace

int ACSErrorNumber(const std::string& body)
{
    // For "?1234\r" the loop reads 1, 12, 123 and 1234. It stops at the first character that is
    // not a digit, so "?0000\r" and a body without leading digits both give 0.
    if (body.size() != 6 || body.front() != '?' || body.back() != '\r')
        return 0;
    int number = 0;
    for (size_t i = 1; i < 5 && body[i] >= '0' && body[i] <= '9'; ++i)
        number = number * 10 + (body[i] - '0');
    return number;
}

// ---------------------------------------------------------------------------------------------

ACSRequestContext::ACSRequestContext(int requestId, std::string text, bool checksum, bool async)
    : requestId(requestId), text(std::move(text)), checksum(checksum), async(async),
      result(ACS_ERR_TIMEOUT)
{
}

ACSRequestContext::~ACSRequestContext() = default;

void ACSRequestContext::complete()
{
    // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_cv.notify_all();
}

void ACSRequestContext::waitDone(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs <= 0)
        return;
    // The predicate covers spurious wake-ups and a complete() that ran before the wait began.
    // Nothing here reports a time-out; the caller has to tell from the request's result.
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done.load(); });
}

// ---------------------------------------------------------------------------------------------

ACSCommandContext::ACSCommandContext(int requestId, std::string text, bool checksum,
                                     std::function<void(int)> done)
    : ACSRequestContext(requestId, std::move(text), checksum, bool(done)), m_done(std::move(done))
{
}

int ACSCommandContext::packCall(const ACSCallContext& call, std::string& frame)
{
    frame.resize(ACS_FRAME_BUFFER_SIZE);
    const int length = acs_pack_command(reinterpret_cast<uint8_t*>(frame.data()), call.callId,
                                        text.data(), text.size(), checksum);
    if (length == 0)
        return ACS_ERR_OVER_LIMIT;
    SizeFrame(frame, length);
    return 0;
}

int ACSCommandContext::parseFrame(const std::string& body, unsigned char prefix, unsigned char,
                                  bool)
{
    return ParseAcknowledge(body, prefix);
}

void ACSCommandContext::complete()
{
    if (!async) {
        ACSRequestContext::complete();
        return;
    }
    // The function is moved out before it is called, so a second complete() finds it empty and
    // does nothing.
    if (auto done = std::exchange(m_done, nullptr))
        done(result);
}

// ---------------------------------------------------------------------------------------------

ACSReadDataContext::ACSReadDataContext(int requestId, std::string name, bool checksum,
                                       int typeCode, size_t maxBytes,
                                       std::function<void(int, ACSData&)> done)
    : ACSRequestContext(requestId, std::move(name), checksum, bool(done)), m_typeCode(typeCode),
      m_maxBytes(maxBytes), m_done(std::move(done))
{
}

int ACSReadDataContext::packCall(const ACSCallContext& call, std::string& frame)
{
    frame.resize(ACS_FRAME_BUFFER_SIZE);
    // The first exchange passes -1, later ones the number of replies taken so far: -1, 1, 2 and so
    // on.
    const int continuation = m_replyCount < 1 ? -1 : m_replyCount;
    const int length = acs_pack_read(reinterpret_cast<uint8_t*>(frame.data()), call.callId,
                                     text.data(), text.size(), ACSElementSize(m_typeCode),
                                     checksum, continuation);
    if (length == 0)
        return ACS_ERR_OVER_LIMIT;
    SizeFrame(frame, length);
    return 0;
}

int ACSReadDataContext::parseFrame(const std::string& body, unsigned char prefix, unsigned char,
                                   bool final)
{
    if (prefix != ACS_PREFIX_REPLY && prefix != ACS_PREFIX_REPLY_CHECKSUM)
        return ACS_ERR_UNEXPECTED_FRAME;
    if (int error = ACSErrorNumber(body))
        return error;
    // The room left is computed without wrapping below zero: with a limit of 100 and 90 bytes
    // held, a body of 10 is taken and one of 11 refused. A refusal frees the collected data and
    // sets m_final, so no further exchange is asked for.
    if (body.size() > m_maxBytes - std::min(m_maxBytes, m_received.size())) {
        m_received.clear();
        m_received.shrink_to_fit();
        m_final = true;
        return ACS_ERR_READ_LIMIT;
    }
    m_received += body;
    m_final = final;
    ++m_replyCount;
    // Conversion waits for the final reply because an element may be split between two replies.
    return final ? convert() : 0;
}

int ACSReadDataContext::convert()
{
    const size_t size = size_t(ACSElementSize(m_typeCode));
    // The zero test must come first, as the modulo would otherwise divide by zero. An empty reply
    // passes and gives an empty vector.
    if (size == 0 || m_received.size() % size != 0)
        return ACS_ERR_CONTENT_LENGTH;
    switch (m_typeCode) {
    case 4: values = DecodeValues<int32_t>(m_received); break;
    case 5: values = DecodeValues<float>(m_received); break;
    case 8: values = DecodeValues<int64_t>(m_received); break;
    case 9: values = DecodeValues<double>(m_received); break;
    default: return ACS_ERR_INVALID_TYPE;
    }
    m_received.clear();
    return 0;
}

void ACSReadDataContext::complete()
{
    if (!async) {
        ACSRequestContext::complete();
        return;
    }
    if (auto done = std::exchange(m_done, nullptr)) {
        // A failed read hands over empty data. The callback gets a local handle, so resetting or
        // moving it leaves the request's values member as it was.
        ACSData delivered = result == 0 ? values : ACSData();
        done(result, delivered);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Number of elements in the vector an ACSData holds; -1 when it holds none.
long ElementCount(const ACSData& data)
{
    // A missing variant and a null vector inside it both count as no data (-1), while an empty
    // vector counts 0 and can still be written.
    if (!data)
        return -1;
    return std::visit([](const auto& vector) { return vector ? long(vector->size()) : -1L; }, *data);
}

}  // namespace

// The base class is initialised first, so bool(done) is read before done is moved from. m_typeCode
// needs m_data already filled and therefore has to stay declared after it. Missing data gives type
// code 0, which packCall refuses.
ACSWriteDataContext::ACSWriteDataContext(int requestId, std::string name, bool checksum,
                                         ACSData data, std::function<void(int)> done)
    : ACSRequestContext(requestId, std::move(name), checksum, bool(done)), m_data(std::move(data)),
      m_done(std::move(done)), m_typeCode(ElementCount(m_data) < 0 ? 0 : ACSTypeCode(m_data))
{
}

int ACSWriteDataContext::packCall(const ACSCallContext& call, std::string& frame)
{
    if (m_typeCode == 0)
        return ACS_ERR_INVALID_TYPE;
    // Call this once per exchange, since it advances both the index and the cursor. With 250
    // elements and room for 100 in each chunk, the calls use indexes 0, 1 and 2 and leave the
    // cursor at 100, 200 and 250.
    ++m_chunkIndex;
    const size_t total = size_t(ElementCount(m_data));
    const int elementSize = ACSElementSize(m_typeCode);
    const int wanted = total > size_t(INT32_MAX) ? INT32_MAX : int(total);
    const size_t items = size_t(acs_max_items(text.size(), elementSize, wanted, m_chunkIndex));
    // A chunk without room for one element would never move the cursor. An empty vector gets past
    // this test and goes out as a single chunk without data.
    if (items == 0 && m_cursor < total)
        return ACS_ERR_OVER_LIMIT;

    std::string chunk;
    chunk.reserve(items * size_t(elementSize));
    // Both pointers are set here: a non-zero type code means that ElementCount found a vector.
    std::visit(
        [&](const auto& vector) {
            const size_t end = std::min(total, m_cursor + items);
            for (; m_cursor < end; ++m_cursor)
                AppendLe(chunk, (*vector)[m_cursor]);
        },
        *m_data);
    // When the first chunk is also the last, the index goes back to -1, which marks a write that
    // is not split.
    if (m_cursor >= total) {
        m_last = true;
        if (m_chunkIndex == 0)
            m_chunkIndex = -1;
    }
    frame.resize(ACS_FRAME_BUFFER_SIZE);
    const int length = acs_pack_write(reinterpret_cast<uint8_t*>(frame.data()), call.callId,
                                      text.data(), text.size(), elementSize, chunk.data(),
                                      chunk.size(), checksum, m_chunkIndex);
    if (length == 0)
        return ACS_ERR_OVER_LIMIT;
    SizeFrame(frame, length);
    return 0;
}

int ACSWriteDataContext::parseFrame(const std::string& body, unsigned char prefix, unsigned char,
                                    bool)
{
    return ParseAcknowledge(body, prefix);
}

void ACSWriteDataContext::complete()
{
    if (!async) {
        ACSRequestContext::complete();
        return;
    }
    if (auto done = std::exchange(m_done, nullptr))
        done(result);
}
