/*
 * Values an event's unit during the forward pass and saves the result in the event's graph slot. A
 * name resolves as a phrase first, then a snap, then an asset's value at the event time. Phrases
 * value their inputs by the same resolution, and a chain of phrase names in the state stops that
 * recursion on a cycle or at excessive depth. Snappers store their outputs as named snaps for
 * later events, and conditioned ops save their condition's value with the payment.
 */
#include "model/lang_model.hpp"

#include <algorithm>

namespace mirvon {

ModelError event_error(const TimeTable& tt, std::size_t event, std::string cause) {
    return ModelError::Event{tt.event_desc(event), std::move(cause)};
}

ModelError event_in_past(const TimeTable& tt, std::size_t event, std::int64_t current_time) {
    return event_error(tt, event,
                       "event time is earlier than the current time " + std::to_string(current_time));
}

namespace {

// Deep enough for any real contract, shallow enough for the thread's stack.
constexpr std::size_t MAX_PHRASE_NESTING = 500;

// Keeps a phrase's name on the evaluation chain while its value is formed.
class PhraseOnChain {
public:
    // The name is pushed on construction and popped on destruction, so every return, errors
    // included, leaves the chain as it found it.
    PhraseOnChain(std::vector<std::string>& chain, const std::string& name) : chain_(chain) {
        chain_.push_back(name);
    }
    ~PhraseOnChain() { chain_.pop_back(); }
    PhraseOnChain(const PhraseOnChain&) = delete;
    PhraseOnChain& operator=(const PhraseOnChain&) = delete;

private:
    std::vector<std::string>& chain_;
};

// For example, chain {A, B} with name A gives the path A -> B -> A. The depth limit is checked
// only for a name not already on the chain.
std::expected<void, ModelError> check_can_enter(const std::vector<std::string>& chain, const std::string& name) {
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
        std::string path;
        for (const auto& link : chain) path += link + " -> ";
        return std::unexpected(ModelError::message("Phrase '" + name + "' depends on itself through its inputs: " +
                                                   path + name));
    }
    if (chain.size() >= MAX_PHRASE_NESTING)
        return std::unexpected(ModelError::message("Phrases nest deeper than " +
                                                   std::to_string(MAX_PHRASE_NESTING) + " levels at '" + name + "'"));
    return {};
}

}  // namespace

std::expected<Vec, ModelError> name_value(const FwdModel& model, const FwdModelStateGeneric& state,
                                          const TimeTable& tt, const std::string& name,
                                          std::int64_t time) {
    // A phrase hides a snap or asset of the same name, and a snap hides an asset.
    if (const EvalPhrase* phrase = tt.get_phrase(name)) {
        MIRVON_TRY(check_can_enter(state.phrases_in_evaluation, name));
        PhraseOnChain on_chain(state.phrases_in_evaluation, name);
        return phrase_value_1(model, state, tt, *phrase, time);
    }
    if (auto it = state.snaps.find(name); it != state.snaps.end()) return it->second;
    // q {1.0} asks the model for the asset's unscaled value.
    return model.asset_value(state, Vec{1.0}, name, time);
}

namespace {

std::expected<std::vector<Vec>, ModelError> evaluate(const FwdModel& model,
                                                     const FwdModelStateGeneric& state,
                                                     const TimeTable& tt, const EvalPhrase& phrase,
                                                     std::int64_t time) {
    std::vector<Vec> inputs;
    inputs.reserve(phrase.iter_inp().size());
    // Inputs are valued in the phrase's order, and the first failure ends the evaluation.
    for (const auto& name : phrase.iter_inp()) {
        auto v = name_value(model, state, tt, name, time);
        MIRVON_TRY(v);
        inputs.push_back(std::move(*v));
    }
    auto outputs = phrase.eval(std::move(inputs));
    MIRVON_TRY(outputs);
    return std::move(*outputs);
}

std::expected<void, ModelError> value_unit(const FwdModel& model, FwdModelStateGeneric& state,
                                           const TimeTable& tt, std::size_t event, std::int64_t time,
                                           const Vec& q) {
    auto key = tt.unit_key_at(event);
    if (!key) return std::unexpected(ModelError(ModelError::EventSpecs{"Missing Unit Name"}));
    const Unit& unit = tt.unit_by_key(*key);
    const Op& op = tt.op_at(event);
    switch (unit.kind) {
        case Unit::Kind::Track:
            // A track unit saves only the track's key, with no value.
            state.graph.save_t(event, unit.track);
            return {};
        case Unit::Kind::Asset: {
            auto value = model.asset_value(state, q, unit.name, time);
            MIRVON_TRY(value);
            return gr_save(model, state, tt, event, std::move(*value), op, time);
        }
        case Unit::Kind::Null:
            return std::unexpected(ModelError::message("Unknown Unit"));
        case Unit::Kind::Snapper: {
            const Snapper* snapper = tt.snapper_by_name(unit.name);
            if (snapper == nullptr)
                return std::unexpected(ModelError(TimeTableError::message("Snapper not found#" + unit.name)));
            auto outputs = evaluate(model, state, tt, *snapper->phrase, time);
            MIRVON_TRY(outputs);
            // Outputs pair with output names by position. Extras on either side are dropped, and
            // an earlier snap of the same name is overwritten.
            const std::size_t n = std::min(outputs->size(), snapper->out.size());
            for (std::size_t k = 0; k < n; ++k) state.snaps[snapper->out[k]] = std::move((*outputs)[k]);
            return {};
        }
        case Unit::Kind::Snap: {
            auto it = state.snaps.find(unit.name);
            if (it == state.snaps.end())
                return std::unexpected(ModelError::message("Unknown Snap '" + unit.name + "'"));
            auto value = times(q, it->second);  // the stored snap stays for later events
            MIRVON_TRY(value);
            return gr_save(model, state, tt, event, std::move(*value), op, time);
        }
        case Unit::Kind::Phrase: {
            const EvalPhrase* phrase = tt.get_phrase(unit.name);
            if (phrase == nullptr)
                return std::unexpected(ModelError(ModelError::EventSpecs{"Phrase not found#" + unit.name}));
            auto v = [&] {
                // Putting the name on the chain lets name_value report this phrase if it reaches
                // itself through its inputs.
                PhraseOnChain on_chain(state.phrases_in_evaluation, unit.name);
                return phrase_value_1(model, state, tt, *phrase, time);
            }();
            MIRVON_TRY(v);
            // The phrase's value is scaled path by path by the discounted quantity.
            auto value = times(q, std::move(*v));
            MIRVON_TRY(value);
            return gr_save(model, state, tt, event, std::move(*value), op, time);
        }
    }
    return {};
}

}  // namespace

std::expected<Vec, ModelError> phrase_value_1(const FwdModel& model, const FwdModelStateGeneric& state,
                                              const TimeTable& tt, const EvalPhrase& phrase,
                                              std::int64_t time) {
    auto outputs = evaluate(model, state, tt, phrase, time);
    MIRVON_TRY(outputs);
    // A phrase's value is its last output.
    if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
    return std::move(outputs->back());
}

// Multiplies value by q path by path, failing when mul_assign rejects their lengths.
std::expected<Vec, ModelError> times(const Vec& q, Vec value) {
    // The message names q first, as in the product q * value.
    if (!mul_assign(value, q))
        return std::unexpected(ModelError::message(LengthMismatch{q.size(), value.size()}.text()));
    return value;
}

std::expected<void, ModelError> gr_save(const FwdModel& model, FwdModelStateGeneric& state,
                                        const TimeTable& tt, std::size_t event, Vec value, const Op& op,
                                        std::int64_t time) {
    if (op.kind != Op::Kind::Condition) {
        state.graph.save_pay(event, std::move(value));
        return {};
    }
    // The condition is resolved at the event's time like any phrase input and saved beside the
    // value.
    auto cond = name_value(model, state, tt, op.condition, time);
    MIRVON_TRY(cond);
    state.graph.save_cond_pay(event, std::move(value), std::move(*cond));
    return {};
}

std::expected<void, ModelError> value_event(const FwdModel& model, FwdModelStateGeneric& state,
                                            const TimeTable& tt, std::size_t event, std::int64_t time,
                                            const Vec& q) {
    auto ok = value_unit(model, state, tt, event, time, q);
    // Any failure is wrapped with the event's description.
    if (!ok) return std::unexpected(event_error(tt, event, ok.error().text()));
    return {};
}

}  // namespace mirvon
