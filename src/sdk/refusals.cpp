/*
 * Puts a refusal into a sentence by picking a pattern from a table of words and filling in the
 * values of the refused call. refusal_reason goes by the source kept with the send: a datum, a
 * request or a subscription has a helper that knows certain pairs of code and argument. Where the
 * helper has no answer, the call is described by what() and the argument given as a number. A data
 * set's refusal is also stored in the core, so that a request refused afterwards for naming that
 * data set can quote it.
 */
#include "sdk/refusals.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/messages.h"
#include "sdk/refusal_words.h"

namespace simwire::detail {
namespace {

// The simulator numbers the argument at fault by its place in the call,
// from 1 (0: the call as a whole).
constexpr std::uint32_t kWholeCall = 0;
// A place means something only together with its call: 2 is the name of a datum, the data set of a
// request and the name of an event. The index is therefore compared only after the kind of source
// is known.
constexpr std::uint32_t kDatumName = 2, kDatumUnit = 3, kDatumType = 4;
constexpr std::uint32_t kRequestDataSet = 2, kRequestObject = 3, kRequestPeriod = 4,
                        kRequestFlags = 5;
constexpr std::uint32_t kEventId = 1, kEventName = 2;

using Words = std::map<std::string, std::string, std::less<>>;

// Read on the first call and constant from then on. The language runs the initialization of a
// local static once, even when threads race to it.
const Words& words() {
    static const Words table = [] {
        Words read;
        std::string_view text = kRefusalWords;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // A last line without a line break is still read: it leaves text empty, which ends the
            // loop after this round.
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            // Split at the first colon and space, so the words may hold more of them: "a: b: c"
            // gives the key "a" and the words "b: c".
            const std::size_t colon = line.find(": ");
            if (line.empty() || line[0] == '#' || colon == std::string_view::npos)
                continue;
            // emplace does not overwrite: of two lines with the same key the first counts.
            read.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
        }
        return read;
    }();
    return table;
}

using Values = std::vector<std::pair<std::string_view, std::string>>;

// The words of `key` with each {name} replaced by its value.
std::string say(std::string_view key, const Values& values) {
    const auto found = words().find(key);
    if (found == words().end())
        return std::string(key); // a word missing from the file: still says something
    const std::string& pattern = found->second;
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        // An opening brace without a closing one after it is copied as ordinary text.
        const std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
        if (close != std::string::npos) {
            const std::string_view name(pattern.data() + i + 1, close - i - 1);
            // With unit given as "feet", "no {unit} here" becomes "no feet here"; a name without a
            // value leaves nothing in its place. The value goes straight to out and is not scanned
            // again, so braces inside a datum's name stay as they are.
            for (const auto& [have, value] : values)
                if (have == name)
                    out += value;
            i = close + 1;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string number(std::uint32_t n) { return std::to_string(n); }

// Relies on the text types lying together in DataType, with String8 first and String260 last.
bool is_text(DataType type) { return type >= DataType::String8 && type <= DataType::String260; }

// Code and place are both needed: NameUnrecognized at 2 is about the datum's name, at 3 about its
// unit. Other pairs give nullopt, and the caller falls back to general words.
std::optional<std::string> datum_reason(ExceptionCode code, std::uint32_t index, const Datum& datum,
                                        const DataSet& data_set) {
    const std::string name = quote(datum.name);
    if (code == ExceptionCode::NameUnrecognized && index == kDatumName)
        return say("datum_name", {{"datum", name}});
    if (code == ExceptionCode::NameUnrecognized && index == kDatumUnit)
        return say("datum_unit",
                   {{"unit", datum.unit ? quote(*datum.unit) : quote("None")}, {"datum", name}});
    if (code == ExceptionCode::InvalidDataType && index == kDatumType)
        // Only types with a layout are sent: the refused one is a number or
        // text, and the datum holds the other.
        return say(is_text(datum.type) ? "datum_type_of_text" : "datum_type_of_number",
                   {{"type", to_string(datum.type)}, {"datum", name}});
    if (code == ExceptionCode::InvalidDataSize && index == kDatumType)
        return say("datum_size", {{"datum", name},
                                  {"type", to_string(datum.type)},
                                  {"define_id", number(data_set.id())}});
    return std::nullopt;
}

std::string request_what(const Request& request) {
    return say("what_request", {{"request_id", number(request.id())},
                                {"define_id", number(request.data_set().id())}});
}

std::optional<std::string> request_reason(ExceptionCode code, std::uint32_t index,
                                          const Request& request) {
    if (code == ExceptionCode::UnrecognizedId && index == kRequestDataSet)
        return say("request_data_set", {{"define_id", number(request.data_set().id())}});
    // The data set's place is checked for both kinds of request. The places below belong to a
    // request for one object, so a request by type must not be read by them.
    if (request.by_type())
        return std::nullopt;
    if (code == ExceptionCode::UnrecognizedId && index == kRequestObject)
        return say("request_object", {{"object_id", number(request.object_id())}});
    if (code == ExceptionCode::InvalidEnum && index == kRequestPeriod)
        return say("request_period", {{"period", to_string(request.period())}});
    if (code == ExceptionCode::InvalidEnum && index == kRequestFlags)
        return say("request_flags", {{"changed", request.changed() ? "True" : "False"}});
    return std::nullopt;
}

std::optional<std::string> subscription_reason(ExceptionCode code, std::uint32_t index,
                                               const Subscription& subscription) {
    if (code == ExceptionCode::NameUnrecognized && index == kEventName)
        return say("event_name", {{"event", quote(subscription.name())}});
    // Both codes blame the same event id, so they share one sentence.
    if ((code == ExceptionCode::AlreadySubscribed || code == ExceptionCode::EventIdDuplicate) &&
        index == kEventId)
        return say("event_id", {{"event_id", number(subscription.id())}});
    return std::nullopt;
}

// The refused call by meaning: `datum "X" of data set 1`.
std::string what(const SentCall& sent) {
    if (const auto* data_set = std::get_if<DataSet>(&sent.source)) {
        // The index is checked against the data set before use; a send without a datum, or with an
        // index out of range, is described as the whole data set.
        if (sent.datum && *sent.datum < data_set->datums().size())
            return say("what_datum", {{"datum", quote(data_set->datums()[*sent.datum].name)},
                                      {"define_id", number(data_set->id())}});
        return say("what_data_set", {{"define_id", number(data_set->id())}});
    }
    std::string text;
    if (const auto* request = std::get_if<Request>(&sent.source))
        text = request_what(*request);
    else if (const auto* subscription = std::get_if<Subscription>(&sent.source))
        text = say("what_subscription", {{"event", quote(subscription->name())}});
    else
        return sent.call;
    // A cancel keeps the request or subscription it cancels as its source, so the description of
    // that is wrapped in the words for a cancel.
    return sent.cancel ? say("what_cancel", {{"what", text}}) : text;
}

} // namespace

// Specific words are tried first, then those for the whole call, then those for a numbered
// argument. For example, a request refused at place 5 with a code other than InvalidEnum is
// described by what() with the index 5.
std::string refusal_reason(ClientCore& core, ExceptionCode code, std::uint32_t send_id,
                           std::uint32_t index, const SentCall* sent) {
    const std::string code_name = to_string(code);
    // Without the send there is no source to describe or remember, so only the numbers and the
    // code are told.
    if (!sent)
        return say("unknown_send",
                   {{"send_id", number(send_id)}, {"code", code_name}, {"index", number(index)}});
    std::optional<std::string> found;
    const auto* data_set = std::get_if<DataSet>(&sent->source);
    if (data_set && sent->datum && *sent->datum < data_set->datums().size()) {
        found = datum_reason(code, index, data_set->datums()[*sent->datum], *data_set);
    } else if (const auto* request = std::get_if<Request>(&sent->source);
               request && !sent->cancel) {
        // Only a refusal at the data set's own place is put down to the earlier one; a bad period
        // is still explained as a bad period. A cancel does not come here, since these places are
        // those of the request call.
        const auto earlier = core.refused_data_sets.find(request->data_set().id());
        if (earlier != core.refused_data_sets.end() && index == kRequestDataSet)
            return say("request_after_data_set", {{"request_id", number(request->id())},
                                                  {"define_id", number(request->data_set().id())},
                                                  {"code", code_name},
                                                  {"earlier", earlier->second}});
        found = request_reason(code, index, *request);
    } else if (const auto* subscription = std::get_if<Subscription>(&sent->source);
               subscription && !sent->cancel) {
        found = subscription_reason(code, index, *subscription);
    }
    std::string reason;
    if (found)
        reason = say("known", {{"found", *found}, {"code", code_name}});
    else if (index == kWholeCall)
        reason = say("whole", {{"what", what(*sent)}, {"code", code_name}});
    else
        reason =
            say("argument", {{"what", what(*sent)}, {"code", code_name}, {"index", number(index)}});
    // The first reason stays: when datums 0 and 2 of a data set are both refused, a later request
    // quotes the refusal of datum 0.
    if (data_set)
        core.refused_data_sets.emplace(data_set->id(), reason);
    return reason;
}

} // namespace simwire::detail
