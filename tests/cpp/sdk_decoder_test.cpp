// The decoder of received messages: every record at its exact size and cut
// short by one byte, and the reader that cuts a fed stream into messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "protocol/wire.h"
#include "support/sim_peer.h"

namespace simwire {
namespace {

using Bytes = std::vector<uint8_t>;

// Five decoders run at four lengths: the whole message, the least a decoder takes, one byte less,
// and nothing. The lambdas fold their field checks into the result, so a wrongly read field fails
// the test just as a wrong refusal does.
TEST(SdkDecoder, EachRecordDecodesAtItsSizeAndIsRefusedOneByteShort) {
    Bytes open = test::open_reply("stand-in");
    Bytes refusal = test::exception_message(SIM_EXCEPTION_NAME_UNRECOGNIZED, 7, 2);
    Bytes event = test::event_message(3, 42);
    Bytes data = test::data_message(5, 6, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 9, 1, 2);

    struct Case {
        const char* what;
        // A reference to one of the buffers above, which must therefore outlive the table. The
        // exception message serves two rows, with a different least size in each.
        const Bytes& message;
        size_t least; // the fewest bytes the decoder takes
        std::function<bool(const uint8_t*, size_t)> decode;
    };
    const std::vector<Case> cases = {
        {"header", refusal, 12,
         [](const uint8_t* m, size_t n) {
             // The size comes from the message's own field: cut to 12 bytes, the header must still
             // decode and report 24. Decoding a header does not require the rest of the message to
             // be there.
             MessageHeader h;
             return decode_header(m, n, h) && h.size == 24 && h.id == SIM_RECV_ID_EXCEPTION;
         }},
        {"open", open, 300,
         [](const uint8_t* m, size_t n) {
             OpenMessage o;
             return decode_open(m, n, o) && o.application_name == "stand-in" &&
                    o.application_version[0] == 11 && o.server_version[3] == 3;
         }},
        {"exception", refusal, 24,
         [](const uint8_t* m, size_t n) {
             ExceptionMessage e;
             return decode_exception(m, n, e) && e.exception == SIM_EXCEPTION_NAME_UNRECOGNIZED &&
                    e.send_id == 7 && e.index == 2;
         }},
        {"event", event, 24,
         [](const uint8_t* m, size_t n) {
             EventMessage e;
             return decode_event(m, n, e) && e.event_id == 3 && e.data == 42 &&
                    e.group_id == 0xFFFFFFFF;
         }},
        {"object data", data, 40,
         [](const uint8_t* m, size_t n) {
             // The value bytes are whatever follows the first 40, so a length of 48 must give a
             // value_size of 8 and a length of 40 must give 0. The checks run only after a
             // successful decode, which keeps n - 40 from wrapping below zero, and values[0] is
             // read only when there is a value.
             ObjectDataMessage d;
             return decode_object_data(m, n, d) && d.request_id == 5 && d.define_id == 6 &&
                    d.object_id == 9 && d.entry == 1 && d.count == 2 && d.value_size == n - 40 &&
                    (n == 40 || d.values[0] == 1);
         }},
    };
    for (const Case& c : cases) {
        // Each size in its own block, so a read past it is the sanitizer's.
        for (size_t size : {c.message.size(), c.least, c.least - 1, size_t{0}}) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
            std::memcpy(copy.get(), c.message.data(), std::min(size, c.message.size()));
            // For a least size of 24 this expects true at 24 and false at 23 and 0.
            EXPECT_EQ(c.decode(copy.get(), size), size >= c.least) << c.what << " at " << size;
        }
    }
}

TEST(SdkDecoder, AnOpenReplyWithoutItsHostIdHasNone) {
    Bytes open = test::open_reply("x");
    wire::put_u32(open.data() + offsetof(SIM_RECV_OPEN, dwHostID), 77);
    OpenMessage whole, cut;
    ASSERT_TRUE(decode_open(open.data(), open.size(), whole));
    // The same buffer is passed with a smaller length, so the 77 is still in memory behind the
    // cut. A host id of 0 shows that the decoder goes by the length it is given.
    ASSERT_TRUE(decode_open(open.data(), kOpenMinimumSize, cut));
    EXPECT_EQ(whole.host_id, 77u);
    EXPECT_EQ(cut.host_id, 0u);
    // A name that fills its field has no NUL: it ends with the field.
    std::memset(open.data() + kOpenNameOffset, 'n', kOpenNameWidth);
    ASSERT_TRUE(decode_open(open.data(), open.size(), whole));
    EXPECT_EQ(whole.application_name.size(), kOpenNameWidth);
}

TEST(SdkDecoder, ReaderCutsAFedStreamAndStopsAtABrokenSize) {
    const Bytes a = test::event_message(1, 10), b = test::quit_message();
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());

    // Fed whole, then in two pieces split at every point.
    for (size_t split = 0; split <= stream.size(); ++split) {
        // A new reader for each split, so nothing carries over from the previous one. Split 0
        // starts with an empty feed, and the last split has the whole stream in the first feed.
        MessageReader reader;
        std::vector<std::string> got;
        std::string_view message;
        Bytes fed(stream.begin(), stream.begin() + split);
        reader.feed(fed.data(), fed.size());
        // The view does not own its bytes, so got keeps copies that remain valid once another
        // buffer is fed.
        while (reader.next(message) == MessageReader::Status::kMessage)
            got.emplace_back(message);
        // A feed replaces what the reader held, so the caller puts the unread tail in front of the
        // new bytes. With a first message of 24 bytes and a split at 30, the first loop takes that
        // message and 6 bytes are carried over.
        Bytes rest(fed.end() - reader.remaining(), fed.end());
        rest.insert(rest.end(), stream.begin() + split, stream.end());
        reader.feed(rest.data(), rest.size());
        MessageReader::Status status;
        while ((status = reader.next(message)) == MessageReader::Status::kMessage)
            got.emplace_back(message);
        // Running out exactly at a message boundary reads as needing more, not as an error.
        EXPECT_EQ(status, MessageReader::Status::kNeedMore);
        ASSERT_EQ(got.size(), 2u) << "split " << split;
        EXPECT_EQ(got[0], std::string(a.begin(), a.end()));
        EXPECT_EQ(got[1], std::string(b.begin(), b.end()));
        EXPECT_EQ(reader.remaining(), 0u);
    }

    struct Broken {
        uint32_t size;
        MessageReader::Status status;
    };
    for (const Broken& broken :
         {Broken{0, MessageReader::Status::kTooSmall}, Broken{3, MessageReader::Status::kTooSmall},
          Broken{kMaxMessageSize + 1, MessageReader::Status::kTooLarge},
          Broken{0xFFFFFFFF, MessageReader::Status::kTooLarge}}) {
        // Only 8 bytes are fed, so the size field alone must decide: a size one above the maximum
        // is refused at once instead of waiting for the rest to arrive.
        Bytes bytes(8, 0);
        wire::put_u32(bytes.data(), broken.size);
        MessageReader reader;
        reader.feed(bytes.data(), bytes.size());
        std::string_view message;
        EXPECT_EQ(reader.next(message), broken.status) << broken.size;
        EXPECT_EQ(reader.next(message), broken.status) << "the reader stays where it broke";
    }
}

} // namespace
} // namespace simwire
