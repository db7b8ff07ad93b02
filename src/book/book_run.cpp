/*
 * Runs a BookRequest over a worker pool. Each contract index g goes to one pool thread. That
 * thread numbers the contract's rows, builds a TimeTable, prices it and appends cashflow, choice
 * and sensitivity records to its own buffers, noting where they lie as a RecordSpan in g's slot.
 * After the pool, finish gathers the spans in contract order into single column sets, so the
 * output is ordered by contract whichever thread priced it. A contract's failure is caught in
 * price, written as its error text, and its partial records are cut away.
 */
#include "book/book_run.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <new>
#include <stdexcept>
#include <tuple>

#include "book/worker_pool.hpp"
#include "core/memory_budget.hpp"

namespace mirvon {

namespace {

// Where one contract's records lie in its thread's buffer.
struct RecordSpan {
    // thread picks the buffer, and [begin, end) the records within it; the default, all zero, is
    // an empty span.
    unsigned thread = 0;
    std::size_t begin = 0, end = 0;
};

struct ThreadBuffers {
    // Each thread numbers its contracts' rows with its own ContractNumbering over the shared
    // dictionaries.
    explicit ThreadBuffers(const BookDictionaries& dictionaries) : numbering(dictionaries) {}
    ContractNumbering numbering;
    StatRecords cashflows;
    StatRecords choices;
    SensitivityRecords sensitivities;
    // One contract's (row, book track, value) before they are sorted.
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> sorting;
};

// Records of every kind are columns of equal length, cut and gathered alike.
template <class Records>
void truncate(Records& r, std::size_t size) {
    // Cutting every column to the old size drops what a failed contract appended and keeps the
    // columns equal in length.
    std::apply([size](auto&... column) { (column.resize(size), ...); }, r.columns());
}

// Appends the contract's records of `sorting`, in (row, track) order.
RecordSpan append_sorted(ThreadBuffers& buffers, StatRecords& out, unsigned thread, std::int64_t contract) {
    auto& s = buffers.sorting;
    // Sorts by row, then by book track; values take no part in the order.
    std::sort(s.begin(), s.end(),
              [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
    // The span is taken before appending: 3 records onto a buffer of 10 give [10, 13).
    RecordSpan span{thread, out.size(), out.size() + s.size()};
    for (const auto& [row, track, value] : s) {
        out.contract.push_back(contract);
        out.row.push_back(row);
        out.track.push_back(track);
        out.value.push_back(value);
    }
    // Cleared so that the next statistic or contract starts from an empty scratch vector.
    s.clear();
    return span;
}

// The records of every contract, contract by contract, out of the threads' buffers.
template <class Records>
Records gather(const std::vector<RecordSpan>& spans, const std::vector<ThreadBuffers>& buffers,
               Records ThreadBuffers::*which) {
    std::size_t total = 0;
    // Counting first lets each column reserve once for all contracts.
    for (const auto& span : spans) total += span.end - span.begin;
    Records out;
    std::apply([total](auto&... column) { (column.reserve(total), ...); }, out.columns());
    for (const auto& span : spans) {
        const auto b = static_cast<std::ptrdiff_t>(span.begin), e = static_cast<std::ptrdiff_t>(span.end);
        std::apply(
            [&](auto&... column) {
                // Both packs expand in one fold, so each output column receives the same-position
                // column of the thread's records.
                std::apply([&](const auto&... from) { (column.insert(column.end(), from.begin() + b, from.begin() + e), ...); },
                           (buffers[span.thread].*which).columns());
            },
            out.columns());
    }
    return out;
}

// The book's own key of a contract's track.
std::int64_t book_track(const std::vector<std::int64_t>& book_keys, std::uint64_t track) {
    // A track beyond the contract's book keys throws; price catches it and fails only this
    // contract.
    if (track >= book_keys.size()) throw EngineAbort("a statistic on a track the contract does not have");
    return book_keys[track];
}

class BookRun {
public:
    BookRun(const BookRequest& request, const BookDictionaries& dictionaries,
            const std::shared_ptr<const Expressions>& expressions, const ContractPricer& pricer,
            const FailureTexts& failures)
        : request_(request), dictionaries_(dictionaries), expressions_(expressions), pricer_(pricer),
          failures_(failures), n_(contract_count(request)) {
        // Every slot is sized up front, so threads write only by index and never resize a shared
        // vector.
        results_.prices.assign(n_, 0.0);
        results_.priced.assign(n_, 0);
        results_.errors.resize(n_);
        cashflow_spans_.resize(n_);
        choice_spans_.resize(n_);
        sensitivity_spans_.resize(n_);
        // At least one buffer set even when threads is 0; run_book passes a count clamped to the
        // number of contracts.
        const unsigned threads = std::max(1u, request.threads);
        buffers_.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) buffers_.emplace_back(dictionaries);
    }

    void price(std::size_t g, unsigned thread) {
        ThreadBuffers& buffers = buffers_[thread];
        // Sizes before the contract, so a failure can cut back exactly what it added.
        const std::size_t cashflows_before = buffers.cashflows.size();
        const std::size_t choices_before = buffers.choices.size();
        const std::size_t sensitivities_before = buffers.sensitivities.size();
        try {
            price_contract(g, thread, buffers);
            return;
        } catch (const std::bad_alloc&) {
            results_.errors[g] = failures_.out_of_memory();
        } catch (const std::length_error&) {
            results_.errors[g] = failures_.out_of_memory();
        } catch (const std::exception& e) {
            results_.errors[g] = failures_.abort(e.what());
        } catch (...) {
            results_.errors[g] = failures_.abort("unknown internal fault");
        }
        // A failure keeps nothing of the contract.
        results_.prices[g] = 0.0;
        results_.priced[g] = 0;
        truncate(buffers.cashflows, cashflows_before);
        truncate(buffers.choices, choices_before);
        truncate(buffers.sensitivities, sensitivities_before);
        buffers.sorting.clear();
        // Empty spans make gather copy nothing for this contract.
        cashflow_spans_[g] = choice_spans_[g] = sensitivity_spans_[g] = RecordSpan{};
    }

    // Callable only on an rvalue, since it moves the results out.
    BookResults finish() && {
        results_.cashflows = gather(cashflow_spans_, buffers_, &ThreadBuffers::cashflows);
        results_.choices = gather(choice_spans_, buffers_, &ThreadBuffers::choices);
        results_.sensitivities = gather(sensitivity_spans_, buffers_, &ThreadBuffers::sensitivities);
        return std::move(results_);
    }

private:
    void price_contract(std::size_t g, unsigned thread, ThreadBuffers& buffers) {
        // A given error becomes the contract's error and nothing is priced, so its price and
        // priced stay 0.
        if (!request_.given_errors.empty() && request_.given_errors[g]) {
            results_.errors[g] = *request_.given_errors[g];
            return;
        }
        // Contract g's rows are [offsets[g], offsets[g+1]): offsets 0, 4, 9 give contract 1 the
        // rows 4 to 8.
        const std::int64_t first = request_.offsets[g], last = request_.offsets[g + 1];
        RowKeys keys = buffers.numbering.number(*request_.events, first, last, request_.priced_track);
        const TimeTable tt(*request_.events, first, static_cast<std::size_t>(last - first), std::move(keys),
                           dictionaries_.ops(), expressions_);
        // Checked per contract and reported as a timetable error, not a model error.
        if (auto ok = tt.check_quantities(0, tt.num_events()); !ok) {
            results_.errors[g] = failures_.timetable_error(ok.error());
            return;
        }
        auto priced = pricer_.price(tt);
        if (!priced) {
            results_.errors[g] = failures_.model_error(priced.error());
            return;
        }
        // Translates each ledger track of this contract to the book's key for it.
        const auto& book_keys = buffers.numbering.book_track_keys();
        const auto contract = static_cast<std::int64_t>(g);
        if (request_.flags & FLAG_CASHFLOW) {
            for (auto& [track, entries] : priced->ledger.cashflows())
                for (auto& [event, values] : entries)
                    buffers.sorting.emplace_back(static_cast<std::int64_t>(event), book_track(book_keys, track),
                                                 pricer_.summary(std::span<const double>(values.data(), values.size())));
            cashflow_spans_[g] = append_sorted(buffers, buffers.cashflows, thread, contract);
        }
        if (request_.flags & FLAG_CHOICES) {
            for (auto& [event, by_track] : priced->ledger.choices().by_event)
                for (auto& [track, choice] : by_track)
                    buffers.sorting.emplace_back(static_cast<std::int64_t>(event), book_track(book_keys, track),
                                                 pricer_.summary(std::span<const std::uint64_t>(choice)));
            choice_spans_[g] = append_sorted(buffers, buffers.choices, thread, contract);
        }
        if (request_.sensitivities) {
            SensitivityRecords& out = buffers.sensitivities;
            // Sensitivities are not sorted: they keep the pricer's order.
            sensitivity_spans_[g] = RecordSpan{thread, out.size(), out.size() + priced->sensitivities.size()};
            for (const NodeDerivative& d : priced->sensitivities) {
                out.contract.push_back(contract);
                out.node.push_back(static_cast<std::int64_t>(d.node));
                out.value.push_back(d.value);
            }
        }
        // Set only after every record is in place.
        results_.prices[g] = priced->price;
        results_.priced[g] = 1;
    }

    const BookRequest& request_;
    const BookDictionaries& dictionaries_;
    // A reference to the caller's shared_ptr, so the BookRun must not outlive run_book's
    // arguments.
    const std::shared_ptr<const Expressions>& expressions_;
    const ContractPricer& pricer_;
    const FailureTexts& failures_;
    std::size_t n_;
    BookResults results_;
    // Each contract's slot is written by the one thread that prices it.
    std::vector<RecordSpan> cashflow_spans_, choice_spans_, sensitivity_spans_;
    std::vector<ThreadBuffers> buffers_;
};

}  // namespace

BookResults fail_every_contract(const BookRequest& request, const std::string& text) {
    const std::size_t n = contract_count(request);
    BookResults out;
    out.prices.assign(n, 0.0);
    out.priced.assign(n, 0);
    out.errors.resize(n);
    for (std::size_t g = 0; g < n; ++g)
        out.errors[g] = (!request.given_errors.empty() && request.given_errors[g]) ? *request.given_errors[g] : text;
    return out;
}

std::expected<void, ModelError> check_book_memory(const BookRequest& request) {
    // Counts the selected statistics among the two flags: 0, 1 or 2.
    const int statistics = std::popcount(request.flags & (FLAG_CASHFLOW | FLAG_CHOICES));
    if (statistics == 0 || request.offsets.empty()) return {};
    // At most one record per row and statistic, of four 8-byte values, held
    // twice: in the threads' buffers and in the sorted result.
    const auto rows = static_cast<double>(request.offsets.back());
    const double vectors = 4.0 * 2.0 * statistics;
    if (fits_in_memory(rows, vectors)) return {};
    return std::unexpected(out_of_memory("Statistics of up to " + std::to_string(request.offsets.back()) +
                                             " rows of the book",
                                         rows, vectors));
}

BookResults run_book(const BookRequest& request, const BookDictionaries& dictionaries,
                     const std::shared_ptr<const Expressions>& expressions, const ContractPricer& pricer,
                     const FailureTexts& failures, StopCheck* stop_check,
                     const std::function<void(std::size_t done)>& on_beat) {
    const std::size_t n = contract_count(request);
    BookRequest sized = request;
    // Threads are cut to the number of contracts: 3 contracts with 8 threads asked use 3, and 0
    // contracts still use 1.
    sized.threads = static_cast<unsigned>(std::clamp<std::size_t>(n, 1, std::max(1u, request.threads)));
    BookRun run(sized, dictionaries, expressions, pricer, failures);
    // With no contracts the pool is not started, and finish returns empty results.
    if (n != 0) {
        PoolJob job;
        job.items = n;
        job.threads = sized.threads;
        job.stop_check = stop_check;
        // The thread index the pool passes picks buffers_, so it must be below sized.threads.
        job.work = [&run](std::size_t g, unsigned thread) { run.price(g, thread); };
        job.on_beat = on_beat;
        run_pool(job);
    }
    return std::move(run).finish();
}

}  // namespace mirvon
