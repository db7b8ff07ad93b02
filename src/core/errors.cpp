/*
 * Renders each error variant as message text by visiting its alternatives; a wrapper appends its
 * cause's text after a 'caused by' line.
 */
#include "core/errors.hpp"

#include "core/format.hpp"
#include "core/overload.hpp"

namespace mirvon {

// Visits the active alternative: an unknown op is quoted, and a message passes through unchanged.
std::string TimeTableError::text() const {
    return std::visit(Overload{
                          [](const UnknownOp& e) { return "Unknown Op '" + e.op + "'"; },
                          [](const Message& e) { return e.text; },
                      },
                      v);
}

std::string LedgerError::text() const {
    return std::visit(
        Overload{
            [](const TrackNotFound& e) {
                // For example, track 7 reads 'Track 7 not found'.
                return "Track " + std::to_string(e.track) + " not found";
            },
            [](const UnknownOp& e) { return "Unknown Op '" + e.op + "'"; },
            [](const Op& e) { return "Error in Op, caused by \n" + e.cause.text(); },
            [](const Length& e) { return e.mismatch.text(); },
        },
        v);
}

// The cause goes on the heap because AssetError cannot hold itself by value inside its own
// variant.
AssetError AssetError::rate_error(std::string asset, AssetError cause, double t1, double t2) {
    return {Rate{std::move(asset), std::make_unique<AssetError>(std::move(cause)), t1, t2}};
}

AssetError AssetError::spot_error(std::string what, AssetError cause, double t) {
    return {Spot{std::move(what), std::make_unique<AssetError>(std::move(cause)), t}};
}

std::string AssetError::text() const {
    return std::visit(
        Overload{
            [](const Builder& e) { return "BuilderError " + e.detail; },
            [](const Rate& e) {
                // t2 is named first: t1 = 2.5 and t2 = 1 read 'from time 1 to 2.5'.
                return "Error in '" + e.asset + "' rate from time " + format_float(e.t2) +
                       " to " + format_float(e.t1) + ", caused by \n'" + e.cause->text() + "'";
            },
            [](const Spot& e) {
                // The cause renders recursively, so each nested wrapper adds one more 'caused by'
                // line.
                return "Error in '" + e.what + "' value at " + format_float(e.t) +
                       ", caused by \n'" + e.cause->text() + "'";
            },
            [](const OutOfRange& e) {
                return "Error: Interpolation out of range at time " + format_float(e.t) +
                       ".\n Perhaps the time range in forwards/discount data is too short.";
            },
            [](const DivideByZero&) { return std::string("Error: Divide by zero"); },
            [](const AssetNotFound& e) {
                return "Asset '" + e.name +
                       "' not found in snaps, expressions, or in dataset[ASSETS]";
            },
        },
        v);
}

// Wrapped engine errors render as their own text, with no prefix added.
std::string ModelError::text() const {
    return std::visit(
        Overload{
            [](const AssetError& e) { return e.text(); },
            [](const LedgerError& e) { return e.text(); },
            [](const ExprError& e) { return e.text(); },
            [](const TimeTableError& e) { return e.text(); },
            [](const Event& e) {
                // Here the cause is already text, so it is appended as given.
                return "Error at event:\n  " + e.event + ", caused by \n" + e.cause;
            },
            [](const NotImplemented& e) { return "Feature Not Implemented: `" + e.what + "`"; },
            [](const EventSpecs& e) { return "Error in Event Specs: " + e.detail; },
            [](const Message& e) { return e.text; },
            [](const OutOfMemory& e) { return e.text; },
        },
        v);
}

}  // namespace mirvon
