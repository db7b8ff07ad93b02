// Passing a failure on to the caller, which every fallible call would
// otherwise spell out by hand.
#pragma once
#include <expected>
#include <utility>

// Returns from the enclosing function when `result` (a std::expected, named
// or not) holds an error, that error converted to the function's own error
// type; otherwise goes on, and a named result keeps its value.
#define MIRVON_TRY(result)                                                     \
    do {                                                                       \
        if (auto&& mirvon_try_result_ = (result); !mirvon_try_result_)         \
            return std::unexpected(std::move(mirvon_try_result_.error()));     \
    } while (0)
