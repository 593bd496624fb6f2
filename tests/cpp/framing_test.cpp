// Cutting the stream into messages, driven with no transport: bytes go into
// the receive buffer as a read would put them, then every whole message is
// taken out.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/framing.h"
#include "support/bytes.h"

namespace simwire {
namespace {

using test::Bytes;
using test::make_message;

// Drives two cutters over the same ReceiveBuffer: Stream takes messages out one at a time into a
// record, and Runs cuts everything whole as one run and then consumes it. In both fixtures, feed
// copies bytes at the write pointer, advances it, lets the cutter work and collects copies in
// messages, which the tests compare with what they sent. kNeedMore is the good outcome of a feed;
// another result ends it early. Tests that loop over cases call TearDown, SetUp and
// messages.clear() themselves, so that each case starts on a new buffer.
constexpr uint32_t kMax = 41088;

// A receive buffer fed like the transport feeds it: each feed copies at most
// the free room, as one read completion would.
class Stream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(receive_buffer_init(buffer)); }
    void TearDown() override {
        receive_buffer_free(buffer);
        message_record_clear(record);
    }

    // Feeds `data` through reads of at most `piece` bytes, extracting after
    // each read. Returns the first failure result, or ExtractResult::kNeedMore.
    ExtractResult feed(const Bytes& data, size_t piece = SIZE_MAX, uint32_t max = kMax) {
        // Counts the bytes already copied in; it moves only by what fitted, so data larger than
        // the buffer goes in over several reads.
        size_t at = 0;
        while (at < data.size()) {
            const size_t room = receive_buffer_free_room(buffer);
            // Without this exit a full buffer would make n zero, at would stop advancing and the
            // loop would never end. A cutter that fails to make room therefore shows up as
            // kNoMemory instead of a hang.
            if (room == 0)
                return ExtractResult::kNoMemory; // would be a zero-length read: a stall
            // The default piece of SIZE_MAX drops out of the minimum, so the read is then bounded
            // only by the free room and the bytes left.
            const size_t n = std::min({piece, room, data.size() - at});
            std::memcpy(buffer.write, data.data() + at, n);
            buffer.write += n;
            at += n;
            // One read can complete several messages, so extraction repeats until the cutter asks
            // for more bytes.
            for (;;) {
                ExtractResult r = extract_message(buffer, max, record);
                if (r == ExtractResult::kMessage) {
                    // The bytes are copied out before the record is cleared, because the record is
                    // used again for the next message.
                    messages.emplace_back(record.buffer, record.buffer + record.length);
                    message_record_clear(record);
                    continue;
                }
                if (r != ExtractResult::kNeedMore)
                    return r;
                break;
            }
        }
        // This says only that no step failed. A partial message may still be waiting in the
        // buffer, so tests must also check messages.
        return ExtractResult::kNeedMore;
    }

    ReceiveBuffer buffer;
    MessageRecord record;
    std::vector<Bytes> messages;
};

TEST_F(Stream, OneMessageSplitAtEveryPositionArrivesOnceAndWhole) {
    const Bytes message = make_message(308, 2);
    // Splits run from 1 to 307. The first three fall inside the four-byte size field, so the
    // cutter must wait before it can even read a size.
    for (size_t split = 1; split < message.size(); ++split) {
        // Frees the buffer of the previous round, or the one the fixture made, before SetUp
        // initialises it again. Neither call empties messages, hence the separate clear.
        TearDown();
        SetUp();
        messages.clear();
        Bytes first(message.begin(), message.begin() + split);
        Bytes second(message.begin() + split, message.end());
        ASSERT_EQ(feed(first), ExtractResult::kNeedMore) << "split at " << split;
        EXPECT_TRUE(messages.empty()) << "split at " << split;
        ASSERT_EQ(feed(second), ExtractResult::kNeedMore) << "split at " << split;
        ASSERT_EQ(messages.size(), 1u) << "split at " << split;
        EXPECT_EQ(messages[0], message) << "split at " << split;
    }
}

TEST_F(Stream, SeveralMessagesInOneReadKeepTheirOrder) {
    Bytes all;
    std::vector<Bytes> sent;
    // Sizes run from 12 to 259 bytes, 2710 in all. The first 1500-byte read ends inside the
    // fifteenth message, which starts at offset 1351 and is 194 bytes long, so order must also
    // hold across a cut.
    for (uint32_t i = 0; i < 20; ++i) {
        sent.push_back(make_message(12 + i * 13, i));
        all.insert(all.end(), sent.back().begin(), sent.back().end());
    }
    ASSERT_EQ(feed(all, 1500), ExtractResult::kNeedMore);
    EXPECT_EQ(messages, sent);
}

TEST_F(Stream, ByteAtATimeDeliversEverything) {
    Bytes all;
    std::vector<Bytes> sent = {make_message(12, 1), make_message(3000, 8), make_message(24, 4)};
    for (auto& m : sent)
        all.insert(all.end(), m.begin(), m.end());
    ASSERT_EQ(feed(all, 1), ExtractResult::kNeedMore);
    EXPECT_EQ(messages, sent);
}

// 3000 bytes cannot fit in the 2048 the buffer starts with. The 12-byte message afterwards would
// fit in the smaller size, which shows that the capacity does not shrink back.
TEST_F(Stream, A3000ByteMessageInPiecesGrowsTheBufferTo4096AndKeepsIt) {
    const Bytes message = make_message(3000, 8);
    ASSERT_EQ(feed(message, 700), ExtractResult::kNeedMore);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], message);
    EXPECT_EQ(buffer.capacity, 4096u);
    ASSERT_EQ(feed(make_message(12, 1)), ExtractResult::kNeedMore);
    EXPECT_EQ(buffer.capacity, 4096u);
}

TEST_F(Stream, SizeLimits) {
    struct Case {
        uint32_t size;
        uint32_t max;
        ExtractResult expected;
    } cases[] = {
        {kMax, kMax, ExtractResult::kNeedMore},     // equal to the maximum: accepted
        {kMax + 1, kMax, ExtractResult::kTooLarge}, // one above: refused
        {0, kMax, ExtractResult::kTooSmall},
        {1, kMax, ExtractResult::kTooSmall},
        {3, kMax, ExtractResult::kTooSmall},
        // A maximum above what the buffer can ever hold: refused, not stalled.
        {kReceiveBufferLimit + 1, 0xFFFFFFFF, ExtractResult::kTooLarge},
        {kReceiveBufferLimit, 0xFFFFFFFF, ExtractResult::kNeedMore},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        messages.clear();
        // Sizes below 12 are sent as a bare size field, which is enough for the cutter to refuse
        // them.
        const Bytes message = c.size >= 12 ? make_message(c.size, 8) : test::size_field(c.size);
        EXPECT_EQ(feed(message, 4096, c.max), c.expected) << "size " << c.size;
        if (c.expected == ExtractResult::kNeedMore) {
            ASSERT_EQ(messages.size(), 1u) << "size " << c.size;
            EXPECT_EQ(messages[0], message);
        }
    }
}

// The good message and the bad size field arrive in one 28-byte read, so the first extraction must
// succeed before the second one fails.
TEST_F(Stream, MessagesBeforeAnOversizeOneAreStillCut) {
    Bytes all = make_message(24, 4);
    Bytes bad = test::size_field(kMax + 1);
    all.insert(all.end(), bad.begin(), bad.end());
    EXPECT_EQ(feed(all), ExtractResult::kTooLarge);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], make_message(24, 4));
}

TEST_F(Stream, ShortMessagesOf4To11BytesAreCutLikeOthers) {
    for (uint32_t size = 4; size < 12; ++size) {
        TearDown();
        SetUp();
        messages.clear();
        Bytes all = test::size_field(size);
        all.resize(size, 0xAB);
        // An ordinary message follows directly: if the cutter stepped over the short one by a
        // wrong length, this one would come out damaged.
        Bytes next = make_message(24, 4);
        all.insert(all.end(), next.begin(), next.end());
        ASSERT_EQ(feed(all), ExtractResult::kNeedMore);
        ASSERT_EQ(messages.size(), 2u) << "size " << size;
        EXPECT_EQ(messages[0].size(), size);
        EXPECT_EQ(messages[1], next);
    }
}

// The first 2048-byte read holds the whole first message and 48 bytes of the second, leaving no
// room at the end. The other 52 bytes fit only once those 48 have moved to the front.
TEST_F(Stream, TheUnparsedTailMovesToTheFrontWhenTheBufferIsFull) {
    // 2000 + 100 bytes fill past the end of the 2048-byte buffer.
    Bytes all = make_message(2000, 1);
    Bytes second = make_message(100, 2);
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(feed(all, 2048), ExtractResult::kNeedMore);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], second);
    EXPECT_EQ(buffer.capacity, 2048u); // moved, not grown
}

} // namespace
} // namespace simwire

namespace simwire {
namespace {

// The receive path's cutter: a read's whole messages cut as one run, then
// consumed, with the buffer fed as reads feed it.
class Runs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(receive_buffer_init(buffer, kStart)); }
    void TearDown() override { receive_buffer_free(buffer); }

    // Feeds `data` through reads of at most `piece` bytes, cutting after each
    // read. Returns the first failure result, or ExtractResult::kNeedMore.
    ExtractResult feed(const Bytes& data, size_t piece = SIZE_MAX, uint32_t max = kMax) {
        size_t at = 0;
        while (at < data.size()) {
            const size_t room = receive_buffer_free_room(buffer);
            if (room == 0)
                return ExtractResult::kNoMemory; // would be a zero-length read: a stall
            const size_t n = std::min({piece, room, data.size() - at});
            std::memcpy(buffer.write, data.data() + at, n);
            buffer.write += n;
            at += n;
            // Describes a stretch of whole messages that still lie in the buffer: where it starts,
            // its length in bytes and the number of messages.
            MessageRun run;
            const ExtractResult cut = cut_messages(buffer, max, run);
            // Walks the run by each message's own size field. The copies are made before the
            // consume below, which may move the bytes that run.data points to.
            const uint8_t* p = run.data;
            for (uint32_t i = 0; i < run.count; ++i) {
                const uint32_t size = test::u32_at(Bytes(p, p + 4), 0);
                messages.emplace_back(p, p + size);
                p += size;
            }
            EXPECT_EQ(p, run.data + run.length) << "the run's length is its messages' sizes";
            // Checked only after the run has been collected, so messages that came before a bad
            // size still count as delivered.
            if (cut != ExtractResult::kNeedMore)
                return cut;
            // Called even when the run is empty, since a partial message may need the buffer moved
            // or grown before the next read.
            const ExtractResult consumed = receive_buffer_consume(buffer, run.length);
            if (consumed != ExtractResult::kNeedMore)
                return consumed;
        }
        return ExtractResult::kNeedMore;
    }

    // Passed to init explicitly, so the capacities expected below follow from this number.
    static constexpr uint32_t kStart = 2048;
    ReceiveBuffer buffer;
    std::vector<Bytes> messages;
};

TEST_F(Runs, SplitsAtEveryPositionAndByteDripsDeliverEachMessageOnceWhole) {
    std::vector<Bytes> sent = {make_message(308, 2), make_message(12, 1), make_message(24, 4)};
    Bytes all;
    for (auto& m : sent)
        all.insert(all.end(), m.begin(), m.end());
    // The three messages make 344 bytes. Pieces of 1 and 3 break up size fields, 343 holds back
    // only the very last byte, and the full size delivers all three in a single run.
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(100), size_t(343), all.size()}) {
        TearDown();
        SetUp();
        messages.clear();
        ASSERT_EQ(feed(all, piece), ExtractResult::kNeedMore) << "pieces of " << piece;
        EXPECT_EQ(messages, sent) << "pieces of " << piece;
        EXPECT_EQ(buffer.read, buffer.start); // all consumed: rewound
        EXPECT_EQ(buffer.write, buffer.start);
    }
}

TEST_F(Runs, AMessageLargerThanTheBufferGrowsItToWholeStepsAndKeepsIt) {
    const Bytes big = make_message(5000, 8);
    ASSERT_EQ(feed(big, 700), ExtractResult::kNeedMore);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], big);
    // Three steps of 2048, the fewest that hold 5000 bytes.
    EXPECT_EQ(buffer.capacity, 6144u);
    ASSERT_EQ(feed(make_message(kMax, 8), 4096), ExtractResult::kNeedMore); // the largest message
    EXPECT_EQ(messages.back().size(), kMax);
    // 21 steps of 2048: twenty give 40960, which is 128 short of the 41088-byte message.
    EXPECT_EQ(buffer.capacity, 43008u);
}

// The first read of 2010 bytes leaves a 10-byte tail and 38 bytes of room behind it. Moving the
// tail to the front makes room for the remaining 90 bytes in one read.
TEST_F(Runs, TheTailMovesToTheFrontSoEachReadGetsTheMostRoom) {
    Bytes all = make_message(2000, 1);
    const Bytes second = make_message(100, 2);
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(feed(all, 2010), ExtractResult::kNeedMore);
    EXPECT_EQ(messages, (std::vector<Bytes>{make_message(2000, 1), second}));
    EXPECT_EQ(buffer.capacity, kStart); // moved, not grown
}

TEST_F(Runs, SizesThatFailTheStreamEndTheRunAfterTheMessagesBeforeThem) {
    struct Case {
        uint32_t size;
        uint32_t max;
        ExtractResult expected;
    } cases[] = {
        {kMax, kMax, ExtractResult::kNeedMore}, // equal to the maximum: accepted
        {kMax + 1, kMax, ExtractResult::kTooLarge},
        {0, kMax, ExtractResult::kTooSmall},
        {3, kMax, ExtractResult::kTooSmall},
        {kReceiveBufferLimit + 1, 0xFFFFFFFF, ExtractResult::kTooLarge}, // could never be held
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        messages.clear();
        // Each case puts a good 24-byte message in front of the size under test, so the run must
        // keep it whatever follows.
        Bytes all = make_message(24, 4);
        const Bytes next = c.size >= 12 ? make_message(c.size, 8) : test::size_field(c.size);
        all.insert(all.end(), next.begin(), next.end());
        EXPECT_EQ(feed(all, 4096, c.max), c.expected) << "size " << c.size;
        ASSERT_GE(messages.size(), 1u) << "size " << c.size;
        EXPECT_EQ(messages[0], make_message(24, 4)) << "size " << c.size;
        // Two messages if the tested size is accepted; otherwise only the leading one, as feed
        // stops at the failure.
        EXPECT_EQ(messages.size(), c.expected == ExtractResult::kNeedMore ? 2u : 1u)
            << "size " << c.size;
    }
}

TEST_F(Runs, ShortMessagesOf4To11BytesAreCutLikeOthers) {
    Bytes all;
    for (uint32_t size = 4; size < 12; ++size) {
        Bytes one = test::size_field(size);
        one.resize(size, 0xAB);
        all.insert(all.end(), one.begin(), one.end());
    }
    // The eight messages total 60 bytes and arrive in one read, so they are cut as one run with
    // sizes 4 to 11 in order.
    ASSERT_EQ(feed(all), ExtractResult::kNeedMore);
    ASSERT_EQ(messages.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(messages[i].size(), i + 4);
}

} // namespace
} // namespace simwire
