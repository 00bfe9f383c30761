// Byte layout of the RPC envelope, the authentication messages and the stage messages.
#include <gtest/gtest.h>

#include "StageRpc.pb.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtilsRpc.pb.h"

using namespace Zerra::Utils;
using namespace Zerra::Utils::ProtoRpc;

namespace {
// Takes ints so that values above 0x7F can stand in braces without a narrowing error. Zero bytes
// are kept, where a string literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}
}  // namespace

TEST(RpcMessages, EnvelopeBytesMatchTheWireLayout) {
    Rpc notify;
    notify.set_type(NOTIFY);
    std::string msg(1, 'M');
    // AppendToString leaves the class byte 'M' (0x4D) in place and writes the message behind it.
    // 0x18 is field 3 as a varint (3 << 3 | 0).
    ASSERT_TRUE(notify.AppendToString(&msg));
    EXPECT_EQ(msg, Bytes({0x4D, 0x18, 0x01}));

    Rpc ok;
    ok.set_id("ab");
    ok.set_key("k");
    ok.set_type(RESPONSE);
    // A zero code equals the default and is not written: in the expected bytes, field 3 (0x18) is
    // followed directly by field 5 (0x2A).
    ok.set_code(0);
    ok.set_error("OK");
    EXPECT_EQ(ok.SerializeAsString(), Bytes({0x0A, 2, 'a', 'b', 0x12, 1, 'k', 0x18, 3, 0x2A, 2, 'O', 'K'}));

    Rpc neg;
    neg.set_code(-1);
    // A negative code is sign-extended to 64 bits, so -1 takes ten varint bytes after the tag
    // 0x20.
    EXPECT_EQ(neg.SerializeAsString(), Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

    // The class byte alone is an empty Rpc: it parses but has no id.
    Rpc empty;
    EXPECT_TRUE(empty.ParseFromString(std::string()));
    EXPECT_TRUE(empty.id().empty());

    Rpc bad;
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so the string field is
    // rejected and the whole parse fails.
    EXPECT_FALSE(bad.ParseFromString(Bytes({0x12, 0x02, 0xC3, 0x28})));

    // An unknown field survives a parse and a new serialisation.
    std::string withField7 = Bytes({0x0A, 1, 'x', 0x18, 2, 0x3A, 2, 'z', 'z'});
    Rpc kept;
    ASSERT_TRUE(kept.ParseFromString(withField7));
    EXPECT_EQ(kept.id(), "x");
    EXPECT_EQ(kept.SerializeAsString(), withField7);
}

TEST(RpcMessages, AuthenticationAndStageMessages) {
    AuthResponse r;
    r.set_nonce("n");
    EXPECT_EQ(r.SerializeAsString(), Bytes({0x22, 1, 'n'}));
    r.set_authed(true);
    EXPECT_EQ(r.SerializeAsString(), Bytes({0x22, 1, 'n', 0x30, 0x01}));
    AuthRequest q;
    q.set_time(42);
    EXPECT_EQ(q.SerializeAsString(), Bytes({0x18, 42}));

    using namespace TRVServer::ProtoRpc;
    AcsMoveRequest move;
    EXPECT_EQ(move.SerializeAsString(), "");
    move.set_x(1.5);
    // 1.5 is 0x3FF8000000000000, stored low byte first behind tag 0x09 (field 1, 64-bit).
    EXPECT_EQ(move.SerializeAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
    // Negative zero compares equal to 0.0 but has its sign bit set, so unlike the default it is
    // written.
    move.set_x(-0.0);
    EXPECT_EQ(move.SerializeAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}));

    AcsPositionResponse pos;
    // A bool reads as true for a nonzero varint, here 2.
    ASSERT_TRUE(pos.ParseFromString(Bytes({0x20, 0x02})));
    EXPECT_TRUE(pos.xmoving());
    const std::string wrongWire = Bytes({0x10, 0x05});  // field 2 as a varint
    AcsPositionResponse odd;
    // A wire type that does not fit the field is no parse error: the bytes are kept as an unknown
    // field, so x stays 0 and they are written back unchanged.
    ASSERT_TRUE(odd.ParseFromString(wrongWire));
    EXPECT_EQ(odd.x(), 0.0);
    EXPECT_EQ(odd.SerializeAsString(), wrongWire);
    EXPECT_EQ(AcsPositionResponse().GetTypeName(), "TRVServer.ProtoRpc.AcsPositionResponse");
    EXPECT_EQ(Rpc().GetTypeName(), "Zerra.Utils.ProtoRpc.Rpc");
}

TEST(RpcMessages, SignaturesAreSha1OfTheLabelledTexts) {
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    AuthRequest q;
    q.set_localtag("cli");
    q.set_remotetag("TravineServer");
    q.set_nonce("N0nce123");
    q.set_time(42);
    // An empty secret still leaves its label at the end of the signed text.
    EXPECT_EQ(signRequest(q, ""), Sha1Hex("localTag=cli&remoteTag=TravineServer&nonce=N0nce123&time=42&secret="));
    EXPECT_NE(signRequest(q, "s"), signRequest(q, ""));
    AuthResponse r;
    r.set_localtag("TravineServer");
    r.set_remotetag("cli");
    r.set_nonce("N0nce123");
    r.set_time(-7);
    // The request's signature is part of the signed text, which ties a response to one request.
    EXPECT_EQ(signResponse(r, "sig", "pw"),
              Sha1Hex("localTag=TravineServer&remoteTag=cli&nonce=N0nce123&time=-7&reqSignature=sig&secret=pw"));
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
    std::string r1 = RandomString(8);
    EXPECT_EQ(r1.size(), 8u);
    EXPECT_NE(r1, RandomString(8));
}
