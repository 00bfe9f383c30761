/*
 * Cuts a byte stream into frames with a state machine that takes one byte at a time, except in the
 * body, which it passes on in pieces. All progress lives in the acs_parser record, so a call may
 * end in mid-frame and the next one resumes there. ACSParser wraps this loop: its static callbacks
 * find their object through the record's data pointer, OnHeader empties the body buffer, OnBody
 * appends to it, and OnFrame judges the checksum before passing the body to frameCallback.
 */
#include "ACSParser.h"

#include <algorithm>

#include "ACSError.h"
#include "ACSFrame.h"

int acs_parser_execute(acs_parser* parser, const acs_parser_settings* settings,
                       const char* bytes, size_t count)
{
    // Unsigned bytes keep values above 0x7F positive, as the prefix comparisons and the shifts
    // below need.
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < count) {
        const uint8_t byte = p[i];
        switch (parser->state) {
        case s_prefix:
            // Each frame starts from a cleared record. The checksum has to be zero here because
            // s_checksum only ORs bytes into it.
            parser->prefix = byte;
            parser->id = 0;
            parser->length = 0;
            parser->final = true;
            parser->suffix = 0;
            parser->checksum = 0;
            parser->remaining = 0;
            switch (byte) {
            case ACS_PREFIX_COMMAND:
            case ACS_PREFIX_REPLY:
            case ACS_PREFIX_UNSOLICITED:
                parser->hasHeader = true;
                parser->hasChecksum = false;
                break;
            case ACS_PREFIX_COMMAND_CHECKSUM:
            case ACS_PREFIX_REPLY_CHECKSUM:
            case ACS_PREFIX_UNSOLICITED_CHECKSUM:
                parser->hasHeader = true;
                parser->hasChecksum = true;
                break;
            case ACS_PREFIX_ACK:
            case ACS_PREFIX_SHORT:
                parser->hasHeader = false;
                parser->hasChecksum = false;
                break;
            default:
                return ACS_ERR_INVALID_PREFIX;
            }
            parser->state = s_id;
            ++i;
            break;

        case s_id:
            parser->id = byte;
            if (parser->hasHeader) {
                parser->remaining = 2;
                parser->state = s_length;
            } else {
                parser->state = s_prefix;
                if (settings->on_frame && settings->on_frame(parser) != 0)
                    return int(i);
            }
            ++i;
            break;

        case s_length:
            if (parser->remaining == 2) {
                parser->length = byte;
                parser->remaining = 1;
            } else {
                // The low byte came first. Bytes 0x05 0x80 make 0x8005: bit 15 is set, so final is
                // false, and the mask leaves a length of 5.
                const uint16_t field = uint16_t(parser->length | uint16_t(byte) << 8);
                parser->final = (field & 0x8000) == 0;
                parser->length = field & 0x07FF;
                parser->remaining = parser->length;
                parser->state = s_body;
                if (settings->on_header && settings->on_header(parser) != 0)
                    return int(i);
            }
            ++i;
            break;

        case s_body:
            if (parser->remaining == 0) {
                // Empty (or completed) body: this byte is the suffix.
                parser->state = s_suffix;
                // i stays put, so the loop handles this same byte again in s_suffix; on_body is
                // not called for an empty body.
                break;
            } else {
                // With 10 body bytes due and 4 left in the buffer, 4 are offered now and the next
                // call goes on with the other 6.
                const size_t piece = size_t(std::min<uint64_t>(parser->remaining, count - i));
                if (settings->on_body && settings->on_body(parser, bytes + i, piece) != 0)
                    return int(i);
                parser->remaining -= piece;
                i += piece;
                if (parser->remaining == 0)
                    parser->state = s_suffix;
            }
            break;

        case s_suffix:
            parser->suffix = byte;
            if (byte & 0x01)
                return ACS_ERR_INVALID_SUFFIX;
            if (parser->hasChecksum) {
                parser->remaining = 4;
                parser->state = s_checksum;
            } else {
                parser->state = s_prefix;
                if (settings->on_frame && settings->on_frame(parser) != 0)
                    return int(i);
            }
            ++i;
            break;

        case s_checksum: {
            // k runs from 0 to 3, lowest byte first: 78 56 34 12 (hex) gives 0x12345678.
            const int k = int(4 - parser->remaining);
            parser->checksum |= uint32_t(byte) << (8 * k);
            if (--parser->remaining == 0) {
                parser->state = s_prefix;
                if (settings->on_frame && settings->on_frame(parser) != 0)
                    return int(i);
            }
            ++i;
            break;
        }

        // A state outside the enum would otherwise leave i unchanged and loop forever.
        default:
            return ACS_ERR_INVALID_PREFIX;
        }
    }
    return int(count);
}

ACSParser::ACSParser()
{
    m_parser.data = this;
}

int ACSParser::execute(const char* bytes, size_t count)
{
    // Built once and shared by all parsers, which works because the table holds only function
    // pointers and nothing of one connection.
    static const acs_parser_settings settings = [] {
        acs_parser_settings s;
        s.on_header = &ACSParser::OnHeader;
        s.on_body = &ACSParser::OnBody;
        s.on_frame = &ACSParser::OnFrame;
        return s;
    }();
    return acs_parser_execute(&m_parser, &settings, bytes, count);
}

int ACSParser::OnHeader(acs_parser* parser)
{
    auto* self = static_cast<ACSParser*>(parser->data);
    // The masked length can reach 2047, so it is checked before any body byte is stored.
    if (parser->length > ACS_MAX_PAYLOAD)
        return -1;
    self->m_body.clear();
    self->m_body.reserve(std::min<size_t>(size_t(parser->length) + 1, ACS_MAX_PAYLOAD));
    return 0;
}

int ACSParser::OnBody(acs_parser* parser, const char* bytes, size_t count)
{
    static_cast<ACSParser*>(parser->data)->m_body.append(bytes, count);
    return 0;
}

int ACSParser::OnFrame(acs_parser* parser)
{
    auto* self = static_cast<ACSParser*>(parser->data);
    // Two-byte frames carry no body; never hand them the previous frame's.
    if (!parser->hasHeader)
        self->m_body.clear();
    // Set before frameCallback runs, so the callback can read checksumOk through record(). The
    // body it receives is a reference to m_body, which the next frame overwrites.
    parser->checksumOk = !parser->hasChecksum || parser->checksum == acs_checksum(self->m_body.data(), self->m_body.size());
    if (self->frameCallback)
        self->frameCallback(self->m_body, parser->prefix, parser->id, parser->final);
    return 0;
}
