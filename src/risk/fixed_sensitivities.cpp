/*
 * Computes a fixed model's price together with its exact first derivatives on every curve node, in
 * two passes over the timetable. The forward pass walks events in time order. It values each
 * event's discounted quantity and asset as a number plus a short list of node derivatives,
 * appended to one shared arena, and stores the result in that event's slot. The roll then walks
 * the slots backwards. It folds each slot into its track's present value and a dense derivative
 * row over all nodes. CurveNodes gives every node of every curve one global index, and the result
 * reports only curves the pass actually read.
 */
#include "risk/fixed_sensitivities.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/stop_check.hpp"
#include "model/lang_model.hpp"

namespace mirvon {

namespace {

// Per contract: which curves it read, and where each curve's search stands.
struct CurveUse {
    // Set by log_value; result() reports a curve's nodes only when this is true.
    bool read = false;
    std::size_t segment = 0;
};

// A value with the derivatives it has on a few nodes, held in a shared arena.
struct SparseValue {
    double value = 0.0;
    std::size_t begin = 0, end = 0;  // its entries in the arena
};

// One derivative term: a global node index from CurveNodes and the derivative there. A value may
// hold several entries for one node; add_sparse sums them into a row, so duplicates need no
// merging.
struct Entry {
    std::size_t node;
    double derivative;
};

// What an event leaves for the roll: a payment, a read of another track, or a payment weighted by
// a condition. Empty slots are skipped by the roll before any track key is asked for.
struct Slot {
    enum class Kind { Empty, Pay, TrackRef, CondPay } kind = Kind::Empty;
    SparseValue value;
    SparseValue condition;
    // The referenced track's key; only TrackRef slots use it.
    std::uint64_t track = 0;
};

class Pass {
public:
    // use_ has one entry per curve and slots_ one per event, so both are indexed directly by curve
    // and by event.
    Pass(const Fixed& model, const CurveNodes& nodes, const TimeTable& tt)
        : model_(model), assets_(model.assets()), tt_(tt), index_(nodes), use_(nodes.curve_count()),
          slots_(tt.num_events()) {}

    // The roll reads the slots and arena the forward pass leaves, so the order is fixed; the first
    // error ends the whole pass.
    std::expected<PriceSensitivities, ModelError> run() {
        MIRVON_TRY(forward());
        MIRVON_TRY(roll());
        return result();
    }

private:
    // exp(L(t)) of a curve with the derivatives of the log-value: the curve
    // is marked as read and the entries are appended with `scale` applied.
    std::expected<double, AssetError> log_value(std::size_t curve, double t) {
        auto l = index_.asset(curve).log_value(t, use_[curve].segment, weights_);
        if (!l) return l;
        use_[curve].read = true;
        // weights_ now holds this read's node weights. append_log_derivatives must run before the
        // next log_value overwrites them.
        weights_curve_ = curve;
        return l;
    }
    // Appends the last log-value's node derivatives times `factor`.
    void append_log_derivatives(double factor) {
        for (std::size_t k = 0; k < weights_.count; ++k) {
            const std::size_t node = weights_.node[k];
            // Local node numbers are shifted by the curve's first_node to index the dense rows.
            // Each term is factor times the log-value's derivative on that node, which is the
            // node's weight times its slope.
            arena_.push_back(Entry{index_.first_node(weights_curve_) + node,
                                   factor * weights_.weight[k] * index_.asset(weights_curve_).node_log_value_slope(node)});
        }
    }
    void append_scaled(const SparseValue& v, double factor) {
        // The scaled copy is appended at the arena's end, so the new value's range never overlaps
        // v's.
        for (std::size_t k = v.begin; k < v.end; ++k) arena_.push_back(Entry{arena_[k].node, factor * arena_[k].derivative});
    }

    // The forward value of an asset with quantity q (q's derivatives included).
    std::expected<SparseValue, ModelError> asset_value(const std::string& name, double t, const SparseValue& q) {
        auto asset = assets_.asset_by_name(name);
        MIRVON_TRY(asset);
        SparseValue out;
        // A base asset's forward is 1, so the value is q itself and carries q's own derivatives.
        if ((*asset)->kind() == ForwardKind::Base) {
            out.value = q.value * 1.0;
            out.begin = arena_.size();
            append_scaled(q, 1.0);
            out.end = arena_.size();
            return out;
        }
        auto l = log_value(index_.curve_of(*asset), t);
        MIRVON_TRY(l);
        // By the product rule, d(qF) = F dq + qF dL: q's entries are scaled by F, and the curve's
        // log-value terms by qF. For example, q = 0.9 and F = 1.2 give 1.08, and a node where L
        // moves by 0.5 contributes 0.54.
        const double forward = std::exp(*l);
        out.value = q.value * forward;
        out.begin = arena_.size();
        append_scaled(q, forward);
        append_log_derivatives(out.value);
        out.end = arena_.size();
        return out;
    }

    static ModelError refused(const char* what, const std::string& name) {
        return ModelError::NotImplemented{std::string("exact sensitivities through the ") + what + " '" + name +
                                          "' (a Python function of values); bump its inputs instead"};
    }

    std::expected<void, ModelError> value_unit(std::size_t i, double t, const SparseValue& q) {
        auto key = tt_.unit_key_at(i);
        if (!key) return std::unexpected(ModelError(ModelError::EventSpecs{"Missing Unit Name"}));
        const Unit& unit = tt_.unit_by_key(*key);
        Slot& slot = slots_[i];
        switch (unit.kind) {
            case Unit::Kind::Track:
                slot.kind = Slot::Kind::TrackRef;
                // The track's value is known only in the roll, so the slot keeps just its key.
                slot.track = unit.track;
                return {};
            case Unit::Kind::Asset: {
                auto value = asset_value(unit.name, t, q);
                MIRVON_TRY(value);
                const Op& op = tt_.op_at(i);
                if (op.kind != Op::Kind::Condition) {
                    slot.kind = Slot::Kind::Pay;
                    slot.value = *value;
                    return {};
                }
                // A condition given as a phrase is refused. Otherwise it is valued as an asset
                // with quantity one, which has no entries, so w's derivatives come only from that
                // asset's curve.
                if (tt_.get_phrase(op.condition) != nullptr) return std::unexpected(refused("phrase", op.condition));
                SparseValue one;
                one.value = 1.0;
                auto condition = asset_value(op.condition, t, one);
                MIRVON_TRY(condition);
                slot.kind = Slot::Kind::CondPay;
                slot.value = *value;
                slot.condition = *condition;
                return {};
            }
            case Unit::Kind::Null:
                return std::unexpected(ModelError::message("Unknown Unit"));
            case Unit::Kind::Snapper:
                return std::unexpected(refused("snapper", unit.name));
            case Unit::Kind::Snap:
                return std::unexpected(refused("snap", unit.name));
            case Unit::Kind::Phrase:
                return std::unexpected(refused("phrase", unit.name));
        }
        return {};
    }

    std::expected<void, ModelError> forward() {
        auto base = assets_.base_asset();
        // Curve 0 stands in while the base asset is missing. It is never read, since the base's
        // error is returned before the first discount.
        const std::size_t base_curve = base ? index_.curve_of(*base) : 0;
        arena_.reserve(4 * tt_.num_events());
        std::int64_t current = model_.start_time();
        SparseValue discount;
        bool discount_known = false;
        std::int64_t discount_time = 0;
        StopPoll poll(1);
        for (std::size_t i = 0; i < tt_.num_events(); ++i) {
            if (poll.stop()) return std::unexpected(stop_error());
            auto time = tt_.time_at(i);
            if (!time) return std::unexpected(event_error(tt_, i, "No event time"));
            // Event times must not decrease, so events at one time are adjacent and share one
            // cached discount.
            if (*time < current) return std::unexpected(event_in_past(tt_, i, current));
            const double t = year_fraction(*time, model_.start_time());
            // The discount is recomputed only when the time changes; events at one time reuse its
            // value and arena range. Since d exp(-L) = -exp(-L) dL, the factor is -discount.value.
            if (!discount_known || discount_time != *time) {
                MIRVON_TRY(base);
                auto l = log_value(base_curve, t);
                if (!l) return std::unexpected(ModelError(AssetError::spot_error("discount factor", std::move(l.error()), t)));
                discount.value = std::exp(-*l);
                discount.begin = arena_.size();
                append_log_derivatives(-discount.value);
                discount.end = arena_.size();
                discount_known = true;
                discount_time = *time;
            }
            const double quantity = tt_.quantity_at(i);
            SparseValue q;
            // q carries the discount's derivatives times the quantity; for example, discount 0.95
            // and quantity 100 give q = 95.
            q.value = discount.value * quantity;
            q.begin = arena_.size();
            append_scaled(discount, quantity);
            q.end = arena_.size();
            if (auto ok = value_unit(i, t, q); !ok) return std::unexpected(event_error(tt_, i, ok.error().text()));
            current = *time;
        }
        return {};
    }

    // A track's present value and its dense derivative row, with one entry per global node.
    struct Track {
        double pv = 0.0;
        std::vector<double> derivatives;
    };
    // Track keys are mostly positions in a small dictionary: those are
    // found by index, the others by hashing.
    static constexpr std::uint64_t SMALL_TRACKS = 4096;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t position(std::uint64_t key) const {
        // Keys below SMALL_TRACKS index small_tracks_ directly, where NONE marks a key with no
        // track yet.
        if (key < SMALL_TRACKS) return key < small_tracks_.size() ? small_tracks_[key] : NONE;
        auto it = track_of_key_.find(key);
        return it == track_of_key_.end() ? NONE : it->second;
    }
    Track* find(std::uint64_t key) {
        const std::size_t at = position(key);
        return at == NONE ? nullptr : &tracks_[at];
    }
    // Creates a track on first use, with a zero row. tracks_ may grow here, so pointers taken
    // earlier from find can be left invalid.
    Track& entry(std::uint64_t key) {
        if (Track* track = find(key)) return *track;
        if (key < SMALL_TRACKS) {
            if (key >= small_tracks_.size()) small_tracks_.resize(key + 1, NONE);
            small_tracks_[key] = tracks_.size();
        } else {
            track_of_key_.emplace(key, tracks_.size());
        }
        tracks_.push_back(Track{0.0, std::vector<double>(index_.size(), 0.0)});
        return tracks_.back();
    }
    // Whether the op's result is the new value, so the track takes that value's derivatives. With
    // Max, pv 3 and value 5 give true. On a tie it is false and the track keeps its own. Any kind
    // other than Max is compared as a minimum.
    static bool takes_value(const Op& op, double value, double pv) {
        // As the op's own maximum and minimum: a NaN present value gives way.
        return op.kind == Op::Kind::Max ? (value > pv || pv != pv) : (value < pv || pv != pv);
    }
    void add_sparse(std::vector<double>& row, const SparseValue& v, double factor) {
        for (std::size_t k = v.begin; k < v.end; ++k) row[arena_[k].node] += factor * arena_[k].derivative;
    }

    // Applies a value with its derivatives (sparse, or a dense row) to a track.
    std::expected<void, ModelError> apply(const Op& op, Track& track, double value, const SparseValue* sparse,
                                          const std::vector<double>* dense) {
        // Add sums values and derivatives. Any other op computes the new value through op.apply on
        // one-element vectors and takes one side's derivatives whole, chosen by takes_value.
        if (op.kind == Op::Kind::Add) {
            track.pv += value;
            if (sparse) add_sparse(track.derivatives, *sparse, 1.0);
            else for (std::size_t k = 0; k < dense->size(); ++k) track.derivatives[k] += (*dense)[k];
            return {};
        }
        Vec pv{track.pv};
        if (auto ok = op.apply(pv, Vec{value}); !ok) return std::unexpected(ModelError(LedgerError(ok.error())));
        if (takes_value(op, value, track.pv)) {
            if (sparse) {
                std::fill(track.derivatives.begin(), track.derivatives.end(), 0.0);
                add_sparse(track.derivatives, *sparse, 1.0);
            } else {
                track.derivatives = *dense;
            }
        }
        track.pv = pv[0];
        return {};
    }

    std::expected<void, ModelError> roll() {
        StopPoll poll(index_.size());
        std::vector<double> referenced;
        // Slots are folded from the last event to the first, so a TrackRef reads its source as
        // built from the events after it.
        for (std::size_t t = slots_.size(); t-- > 0;) {
            if (poll.stop()) return std::unexpected(stop_error());
            const Slot& slot = slots_[t];
            if (slot.kind == Slot::Kind::Empty) continue;
            auto key = tt_.track_key_at(t);
            MIRVON_TRY(key);
            const auto k = static_cast<std::uint64_t>(*key);
            switch (slot.kind) {
                case Slot::Kind::Empty:
                    break;
                case Slot::Kind::Pay:
                    MIRVON_TRY(apply(tt_.op_at(t), entry(k), slot.value.value, &slot.value, nullptr));
                    break;
                case Slot::Kind::TrackRef: {
                    const Track* source = find(slot.track);
                    if (!source) return std::unexpected(ModelError(LedgerError::track_not_found(slot.track)));
                    const double value = source->pv;
                    referenced = source->derivatives;  // the target may be the source itself
                    // value and the row are copied before entry(k) runs, since entry(k) may grow
                    // tracks_ and move the source.
                    MIRVON_TRY(apply(tt_.op_at(t), entry(k), value, nullptr, &referenced));
                    break;
                }
                case Slot::Kind::CondPay: {
                    // pv := pv (1 - w) + value w, and so its derivatives, w moving too.
                    Track& track = entry(k);
                    // Example: before 10, value 4 and w 0.25 give 10·0.75 + 4·0.25 = 8.5. The old
                    // row is scaled by 0.75, value's terms are added times 0.25, and w's terms are
                    // added times 4 - 10 = -6.
                    const double w = slot.condition.value, value = slot.value.value;
                    const double before = track.pv;
                    for (double& d : track.derivatives) d *= 1.0 - w;
                    add_sparse(track.derivatives, slot.value, w);
                    add_sparse(track.derivatives, slot.condition, value - before);
                    track.pv = before * (1.0 - w) + value * w;
                    break;
                }
            }
        }
        return {};
    }

    std::expected<PriceSensitivities, ModelError> result() {
        // Track 0 is the priced track; its absence is an error, not a zero price.
        const Track* priced = find(0);
        if (!priced) return std::unexpected(ModelError(LedgerError::track_not_found(0)));
        PriceSensitivities out;
        out.price = priced->pv;
        for (std::size_t c = 0; c < index_.curve_count(); ++c) {
            // Curves never read are left out, although their rows are zero. Nodes come out in
            // global order: curve by curve in name order, then node by node.
            if (!use_[c].read) continue;
            const std::size_t first = index_.first_node(c);
            for (std::size_t node = first; node < first + index_.asset(c).node_count(); ++node)
                out.nodes.push_back(NodeDerivative{node, priced->derivatives[node]});
        }
        return out;
    }

    const Fixed& model_;
    const Assets& assets_;
    const TimeTable& tt_;
    const CurveNodes& index_;
    std::vector<CurveUse> use_;
    std::vector<Slot> slots_;
    std::vector<Entry> arena_;
    NodeWeights weights_;
    std::size_t weights_curve_ = 0;
    std::vector<Track> tracks_;
    std::vector<std::size_t> small_tracks_;
    std::unordered_map<std::uint64_t, std::size_t> track_of_key_;
};

}  // namespace

CurveNodes::CurveNodes(const Assets& assets) {
    // Pointers to the names and curves are kept, so the Assets must outlive this object.
    for (const auto& [name, curve] : assets.by_name()) curves_.push_back(Curve{&name, &curve, 0});
    // Sorting by name makes the global numbering independent of the map's iteration order. For
    // example, curves A with 3 nodes and B with 2 give A nodes 0 to 2, B nodes 3 to 4, and size 5.
    std::sort(curves_.begin(), curves_.end(), [](const Curve& a, const Curve& b) { return *a.name < *b.name; });
    for (std::size_t c = 0; c < curves_.size(); ++c) {
        curves_[c].first_node = size_;
        size_ += curves_[c].asset->node_count();
        by_asset_.emplace(curves_[c].asset, c);
    }
}

std::expected<PriceSensitivities, ModelError> fixed_price_sensitivities(const Fixed& model, const CurveNodes& nodes,
                                                                        const TimeTable& tt) {
    // Each call runs a fresh Pass, so no slots, arena or tracks carry over between contracts.
    return Pass(model, nodes, tt).run();
}

}  // namespace mirvon
