// Prices every contract of a book: a range of the book's rows each, numbered
// on its own, spread over a pool of threads that each keep their own ledger
// and buffers, with everything parsed once (dictionaries, ops, expressions,
// the model) shared read-only. One contract's failure never stops another.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "book/contract_keys.hpp"
#include "core/errors.hpp"
#include "core/stop_check.hpp"
#include "ledger/ledger.hpp"
#include "risk/node_derivative.hpp"

namespace mirvon {

// One contract's price and the ledger it came from.
struct PricedContract {
    double price;
    Ledger ledger;
    // The price's curve-node derivatives, where the pricer carries them.
    std::vector<NodeDerivative> sensitivities = {};
};

// Prices one contract's timetable with the book's model. Called from many
// threads at once.
class ContractPricer {
public:
    virtual ~ContractPricer() = default;
    virtual std::expected<PricedContract, ModelError> price(const TimeTable& tt) const = 0;
    // The one number a statistic's vector is reported as: the single path's
    // value, or the grid's centre node.
    virtual double summary(std::span<const double> values) const = 0;
    virtual double summary(std::span<const std::uint64_t> choices) const = 0;
};

// How failures read for the caller, which knows how they are raised.
class FailureTexts {
public:
    virtual ~FailureTexts() = default;
    virtual std::string model_error(const ModelError& e) const = 0;
    virtual std::string timetable_error(const TimeTableError& e) const = 0;
    virtual std::string abort(const char* what) const = 0;  // a broken invariant
    virtual std::string out_of_memory() const = 0;           // an allocation that failed
};

// Statistics of the book, one record per (contract, row, track), sorted so.
struct StatRecords {
    std::vector<std::int64_t> contract, row, track;
    std::vector<double> value;
    std::size_t size() const { return contract.size(); }
    auto columns() { return std::tie(contract, row, track, value); }
    auto columns() const { return std::tie(contract, row, track, value); }
};

// Curve-node derivatives of the book, one record per (contract, node), by contract.
struct SensitivityRecords {
    std::vector<std::int64_t> contract, node;
    std::vector<double> value;
    std::size_t size() const { return contract.size(); }
    auto columns() { return std::tie(contract, node, value); }
    auto columns() const { return std::tie(contract, node, value); }
};

struct BookResults {
    std::vector<double> prices;            // 0 where failed
    std::vector<std::uint8_t> priced;      // 1 where a price was found
    std::vector<std::optional<std::string>> errors;
    StatRecords cashflows;
    StatRecords choices;
    SensitivityRecords sensitivities;
};

struct BookRequest {
    const Events* events = nullptr;
    std::span<const std::int64_t> offsets;  // n + 1, checked by the caller
    std::optional<std::int64_t> priced_track;
    // Empty, or one per contract: a contract with a text is not priced and fails with it.
    std::span<const std::optional<std::string>> given_errors;
    std::uint32_t flags = 0;  // FLAG_CASHFLOW and FLAG_CHOICES select the statistics
    bool sensitivities = false;  // keep the pricer's curve-node derivatives
    unsigned threads = 1;
};

// The number of contracts of a request.
inline std::size_t contract_count(const BookRequest& r) { return r.offsets.empty() ? 0 : r.offsets.size() - 1; }

// Every contract without a given error fails with `text`: the book fails
// before any contract is priced (a dataset that does not parse, say).
BookResults fail_every_contract(const BookRequest& request, const std::string& text);

// Refuses statistics that could not fit in memory, before anything is priced.
std::expected<void, ModelError> check_book_memory(const BookRequest& request);

// Runs the book. `on_beat` as in PoolJob: called on the calling thread while
// the pool works, with the number of contracts finished.
BookResults run_book(const BookRequest& request, const BookDictionaries& dictionaries,
                     const std::shared_ptr<const Expressions>& expressions, const ContractPricer& pricer,
                     const FailureTexts& failures, StopCheck* stop_check,
                     const std::function<void(std::size_t done)>& on_beat);

}  // namespace mirvon
