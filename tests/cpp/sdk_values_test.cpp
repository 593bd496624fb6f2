// The C++ API's data sets and values against the in-process simulator: every
// supported type read through get<T> and as<T>(), the refusals of wrong
// types, names, indexes and struct sizes, the field names derived from datum
// names, and the datums that data_set refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/requests.h"
#include "simwire/simwire.hpp"
#include "support/sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simwire::DataType;
using simwire::Datum;
using simwire::test::SimPeer;

// gtest builds a new fixture object for each test, so no test sees another's requests or data
// sets. A test defines a data set through the client, requests it, and then plays the simulator's
// part by sending data messages built by hand.
class SdkValues : public ::testing::Test {
protected:
    // The Opened item is taken here, so the first item a test receives is an answer to what the
    // test itself sent. A fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        client = simwire::connect("values test");
        auto opened = client.receive(5s);
        ASSERT_TRUE(opened && std::holds_alternative<simwire::Opened>(*opened));
    }

    // Sends one data message for `request` with `values` and takes its item.
    simwire::Data round_trip(const simwire::Request& request, const std::vector<uint8_t>& values) {
        // The message carries the ids of both the request and its data set, since a message whose
        // ids do not match comes back as Raw instead of Data.
        sim.send(simwire::test::data_message(request.id(), request.data_set().id(), values));
        auto item = client.receive(5s);
        EXPECT_TRUE(item.has_value());
        // ASSERT macros need a function that returns void, so a missing or different item is
        // reported by throwing. gtest turns the exception into a failure of the running test.
        if (!item || !std::holds_alternative<simwire::Data>(*item))
            throw std::runtime_error("no data item came");
        return std::get<simwire::Data>(*item);
    }

    // Members are destroyed in reverse order, so declaring the simulator first keeps it alive
    // until the client has gone.
    SimPeer sim;
    simwire::Client client;
};

// Copies the object's bytes as they lie in memory and adds no padding, so successive calls build
// the packed layout of a data message.
void append(std::vector<uint8_t>& bytes, const void* value, size_t size) {
    const auto* p = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), p, p + size);
}

// Appends exactly `width` bytes: shorter text is padded with zeros and longer text is cut. Text as
// long as the field leaves no NUL, as with "ABCDEFGH" in 8 bytes.
void append_text(std::vector<uint8_t>& bytes, const std::string& text, size_t width) {
    std::vector<uint8_t> field(width, 0);
    std::memcpy(field.data(), text.data(), std::min(text.size(), width));
    bytes.insert(bytes.end(), field.begin(), field.end());
}

#pragma pack(push, 1)
// Mirrors the data set of the test below, member for member and in the same order. Packing matters
// from the second member on: i64 must start at offset 4, where natural alignment would usually put
// it at 8. The numbers take 24 bytes, so s8 starts at 24, s32 at 32, s64 at 64, s128 at 128, s256
// at 256 and s260 at 512.
struct AllTypes {
    std::int32_t i32;
    std::int64_t i64;
    float f32;
    double f64;
    char s8[8];
    char s32[32];
    char s64[64];
    char s128[128];
    char s256[256];
    char s260[260];
};
#pragma pack(pop)
// The sum is 772. Any padding would make the struct larger and stop the build, before
// as<AllTypes>() could read shifted members.
static_assert(sizeof(AllTypes) == 4 + 8 + 4 + 8 + 8 + 32 + 64 + 128 + 256 + 260);

TEST_F(SdkValues, EveryTypeReadsThroughGetAndAs) {
    // The order here must match both AllTypes and the order in which the values are appended
    // below. F64 names no type and is still read as a double, which covers the default of Float64.
    const simwire::DataSet set = client.data_set({
        {"I32", std::nullopt, DataType::Int32},
        {"I64", std::nullopt, DataType::Int64},
        {"F32", "feet", DataType::Float32},
        {"F64", "feet"},
        {"S8", std::nullopt, DataType::String8},
        {"S32", std::nullopt, DataType::String32},
        {"S64", std::nullopt, DataType::String64},
        {"S128", std::nullopt, DataType::String128},
        {"S256", std::nullopt, DataType::String256},
        {"S260", std::nullopt, DataType::String260},
    });
    ASSERT_EQ(set.size(), sizeof(AllTypes));
    const simwire::Request request = client.request(set);

    const std::int32_t i32 = -123456;
    // This is -1099511627781, which does not fit in 32 bits, so a read that dropped the upper half
    // would show.
    const std::int64_t i64 = -(std::int64_t{1} << 40) - 5;
    // 1.5 has an exact binary form, so both the float and the widened double can be compared for
    // equality.
    const float f32 = 1.5f;
    const double f64 = -2.25e10;
    // Each text fills its field but for the NUL, except S8, which fills it
    // whole: a field with no NUL reads to its end.
    const std::vector<std::pair<std::string, size_t>> texts = {
        {"ABCDEFGH", 8},      {std::string(31, 'b'), 32},
        {"short", 64},        {std::string(127, 'd'), 128},
        {"caf\xC3\xA9", 256}, {std::string(259, 'f'), 260},
    };
    std::vector<uint8_t> values;
    append(values, &i32, 4);
    append(values, &i64, 8);
    append(values, &f32, 4);
    append(values, &f64, 8);
    // The widths add up to 748 bytes, which with the 24 bytes of numbers gives the 772 that the
    // data set takes.
    for (const auto& [text, width] : texts)
        append_text(values, text, width);
    const simwire::Data data = round_trip(request, values);
    const simwire::Values& v = data.values;

    EXPECT_EQ(data.request, request);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.get<std::int32_t>(0), i32);
    EXPECT_EQ(v.get<std::int32_t>("i32"), i32);
    EXPECT_EQ(v.get<std::int32_t>("I32"), i32); // the datum name
    EXPECT_EQ(v.get<std::int64_t>(1), i64);
    EXPECT_EQ(v.get<float>("f32"), f32);
    EXPECT_EQ(v.get<double>("F64"), f64);
    // Four numbers come before the texts, so texts[i] is field 4 + i; "short", at i = 2, is field
    // 6. Each text is read by index, by derived field name and as an owned string.
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(v.get<std::string_view>(4 + i), texts[i].first) << "field " << 4 + i;
        EXPECT_EQ(v.get<std::string_view>(set.datums()[4 + i].field), texts[i].first);
        EXPECT_EQ(v.get<std::string>(4 + i), texts[i].first);
    }
    // Widening where no value is lost: Float32 and Int32 to double, Int32 to Int64.
    EXPECT_EQ(v.get<double>("f32"), 1.5);
    EXPECT_EQ(v.get<double>("i32"), -123456.0);
    EXPECT_EQ(v.get<std::int64_t>("i32"), std::int64_t{i32});
    // ...and refused where some value would be: Int64 to double or Int32, Int32 to float.
    EXPECT_THROW(v.get<double>("i64"), simwire::Error);
    EXPECT_THROW(v.get<std::int32_t>("i64"), simwire::Error);
    EXPECT_THROW(v.get<float>("i32"), simwire::Error);
    // An owned copy outlives its values.
    std::string kept;
    {
        // The copy is destroyed at the end of this block, so the check after it passes only if
        // get<std::string> gave the text storage of its own.
        const simwire::Values copy = v;
        kept = copy.get<std::string>("s64");
    }
    EXPECT_EQ(kept, "short");

    const AllTypes record = v.as<AllTypes>();
    // Each member read by value: a packed member is no place to bind the
    // references that EXPECT_EQ takes.
    EXPECT_EQ(std::int32_t{record.i32}, i32);
    EXPECT_EQ(std::int64_t{record.i64}, i64);
    EXPECT_EQ(float{record.f32}, f32);
    EXPECT_EQ(double{record.f64}, f64);
    EXPECT_EQ(std::string(record.s64), "short");
    // S8 has no NUL, so making a std::string from the member would read on into s32. The members
    // compared as strings hold shorter text and end at their padding.
    EXPECT_EQ(std::memcmp(record.s8, "ABCDEFGH", 8), 0);
    EXPECT_EQ(std::string(record.s256), "caf\xC3\xA9");
}

// Each case must throw simwire::Error with InvalidArgument and a message that helps the caller
// find the mistake: the call, the field, its real type or the sizes involved.
TEST_F(SdkValues, WrongTypeNameIndexAndSizeAreRefusedByName) {
    const simwire::DataSet set =
        client.data_set({{"PLANE ALTITUDE", "feet"}, {"TITLE", std::nullopt, DataType::String8}});
    const simwire::Request request = client.request(set);
    // An 8-byte Float64 and an 8-byte String8 make 16 bytes, the size that the struct size case
    // expects to read in its message.
    std::vector<uint8_t> values(16, 0);
    const simwire::Values v = round_trip(request, values).values;

    struct Case {
        const char* what;
        std::function<void()> call;
        std::vector<std::string> says; // parts of the message
    };
    // The calls are stored as lambdas that capture `v` by reference and run only in the loop
    // below, so `v` must outlive the table.
    const std::vector<Case> cases = {
        {"narrowing by index",
         [&] { v.get<float>(0); },
         {"get<float>(0)", "FLOAT64", "plane_altitude", "which gives double"}},
        {"type by name",
         [&] { v.get<std::int64_t>("title"); },
         {"\"title\"", "STRING8", "std::int64_t", "gives std::string or std::string_view"}},
        {"integer of a float", [&] { v.get<std::int64_t>(0); }, {"FLOAT64", "gives double"}},
        {"text asked of a number", [&] { v.get<std::string_view>("PLANE ALTITUDE"); }, {"FLOAT64"}},
        {"index", [&] { v.get<double>(2); }, {"no field 2", "data set"}},
        {"name",
         [&] { v.get<double>("altitude"); },
         {"\"altitude\"", "no field or datum", "0: plane_altitude", "1: title"}},
        {"struct size", [&] { v.as<double>(); }, {"8 bytes", "16 bytes"}},
        {"empty values", [&] { simwire::Values().get<double>(0); }, {"get<double>(0)", "empty"}},
        {"empty values by name",
         [&] { simwire::Values().get<double>("title"); },
         {"get<double>(\"title\")", "empty"}},
        {"empty values as a struct", [&] { simwire::Values().as<double>(); }, {"empty"}},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returned normally. An exception of another type passes
            // the handler below and fails the test through gtest.
            ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const simwire::Error& error) {
            EXPECT_EQ(error.code(), simwire::Status::InvalidArgument) << c.what;
            // Only fragments are compared, so a message may be reworded as long as it keeps these
            // facts.
            for (const std::string& part : c.says)
                EXPECT_NE(std::string(error.what()).find(part), std::string::npos)
                    << c.what << ": \"" << part << "\" not in: " << error.what();
        }
    }
}

TEST_F(SdkValues, FieldNamesAreDerivedAsThePythonClientDerivesThem) {
    // The table shows the rules: letters become lower case, spaces and colons become underscores,
    // and outer spaces go. A leading digit gets "v_" in front, a Python keyword gets "_" behind,
    // and a name with nothing usable becomes "value". Bytes outside ASCII are dropped. The last
    // literal is split because C is a hex digit and would otherwise be read as part of the \x89
    // escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PLANE ALTITUDE", "plane_altitude"},
        {"FUEL TANK:2", "fuel_tank_2"},
        {"  GENERAL ENG RPM:1  ", "general_eng_rpm_1"},
        {"1ST STAGE", "v_1st_stage"},
        {"IF", "if_"},
        {"Lambda", "lambda_"},
        {"::", "value"},
        {"\xC3\x89"
         "CHO",
         "cho"},
    };
    std::vector<Datum> datums;
    for (const auto& [name, field] : cases)
        datums.push_back({name, std::nullopt});
    // All the names go into one data set, so the derived fields must also differ from one another;
    // two equal ones would be refused.
    const simwire::DataSet set = client.data_set(datums);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(set.datums()[i].field, cases[i].second) << cases[i].first;
        // find also takes the datum name as the caller wrote it, outer spaces included, and gives
        // its position in the data set.
        EXPECT_EQ(set.find(cases[i].first), i);
    }
    // A field given by the caller wins over the derived one.
    const simwire::DataSet named =
        client.data_set({{"FUEL TANK:2", "gallons", DataType::Float64, "left"}});
    EXPECT_EQ(named.datums()[0].field, "left");
}

TEST_F(SdkValues, DataSetRefusesWhatHasNoFixedLayoutOrCannotBeSent) {
    const std::string long_name(256, 'x');
    struct Case {
        const char* what;
        std::vector<Datum> datums;
        std::string says;
    };
    // The unit with a NUL is built with an explicit length of 5, because a plain C string would
    // end after "fe" and be accepted. In the last case both names derive to fuel_1, so a field
    // name could not tell them apart.
    const std::vector<Case> cases = {
        {"no datums", {}, "at least one datum"},
        {"STRINGV", {{"TITLE", std::nullopt, DataType::StringV}}, "STRINGV has no fixed layout"},
        {"a structure", {{"POS", std::nullopt, DataType::LatLonAlt}}, "LATLONALT"},
        {"an unknown number", {{"X", std::nullopt, static_cast<DataType>(99)}}, "UNKNOWN"},
        {"empty name", {{"", std::nullopt}}, "the datum name is empty"},
        {"long name", {{long_name, std::nullopt}}, "256 bytes"},
        {"NUL in unit", {{"A", std::string("fe\0et", 5)}}, "NUL"},
        {"same field", {{"FUEL:1", std::nullopt}, {"FUEL 1", std::nullopt}}, "\"fuel_1\""},
    };
    // Counted before the loop, so that the check at the end covers just the requests sent from
    // here on.
    const size_t sent_before = sim.requests().size();
    for (const Case& c : cases) {
        try {
            client.data_set(c.datums);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const simwire::Error& error) {
            EXPECT_EQ(error.code(), simwire::Status::InvalidArgument) << c.what;
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
                << c.what << ": " << error.what();
        }
    }
    // Nothing of a refused data set reaches the simulator.
    client.subscribe("Marker");
    // The subscription is sent after the refused data sets on the same connection. Once it has
    // arrived, anything they had sent would have arrived before it, so no time-out is needed to
    // prove that nothing came.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketSubscribeToSystemEvent, 1));
    for (size_t i = sent_before; i < sim.requests().size(); ++i)
        EXPECT_NE(sim.requests()[i].packet_id, simwire::kPacketAddToDataDefinition);
}

TEST_F(SdkValues, ShortOrUnknownDataMessagesComeRaw) {
    // Two datums of the default Float64 take 16 bytes, so the 15 value bytes of the first message
    // are one too few.
    const simwire::DataSet set = client.data_set({{"A", "feet"}, {"B", "feet"}});
    const simwire::Request request = client.request(set);
    // Fewer value bytes than the data set takes; a request nobody made; a
    // define id other than the request's data set; a header cut short.
    std::vector<std::vector<uint8_t>> messages = {
        simwire::test::data_message(request.id(), set.id(), std::vector<uint8_t>(15, 0)),
        simwire::test::data_message(request.id() + 100, set.id(), std::vector<uint8_t>(16, 0)),
        simwire::test::data_message(request.id(), set.id() + 1, std::vector<uint8_t>(16, 0)),
    };
    std::vector<uint8_t> cut = simwire::test::data_message(request.id(), set.id(), {});
    cut.resize(20);
    // The lowest byte of the little-endian size field is set to the new length, so the message is
    // consistent as a packet and only its data header is incomplete.
    cut[0] = 20;
    messages.push_back(cut);
    for (const auto& message : messages)
        sim.send(message);
    for (const auto& message : messages) {
        auto item = client.receive(5s);
        ASSERT_TRUE(item.has_value());
        ASSERT_TRUE(std::holds_alternative<simwire::Raw>(*item)) << item->index();
        // Raw must hold the whole message, header included. Items are expected in the order sent,
        // so each is compared with the message at its own place.
        EXPECT_EQ(std::get<simwire::Raw>(*item).message, message);
        EXPECT_EQ(std::get<simwire::Raw>(*item).kind, simwire::SIM_RECV_ID_SIMOBJECT_DATA);
    }
}

} // namespace
