// A minimal test registry for the core: each test is a function registered by
// name; `core_tests NAME` runs one (as ctest does), `core_tests` runs all.
// A failed check prints where and what, and the test goes on to its end.
#pragma once
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace mirvon::testing {

struct Registry {
    static std::map<std::string, std::function<void()>>& tests() {
        static std::map<std::string, std::function<void()>> all;
        return all;
    }
    static int& failures() {
        static int count = 0;
        return count;
    }
};

struct Register {
    Register(const char* name, std::function<void()> body) { Registry::tests().emplace(name, std::move(body)); }
};

inline void fail(const char* file, int line, const std::string& what) {
    ++Registry::failures();
    std::cerr << file << ":" << line << ": check failed: " << what << "\n";
}

inline bool close(double a, double b, double rel, double abs = 0.0) {
    return std::fabs(a - b) <= abs + rel * std::max(std::fabs(a), std::fabs(b));
}

}  // namespace mirvon::testing

#define MIRVON_CONCAT2(a, b) a##b
#define MIRVON_CONCAT(a, b) MIRVON_CONCAT2(a, b)
#define TEST(name)                                                                          \
    static void name();                                                                     \
    static const ::mirvon::testing::Register MIRVON_CONCAT(register_, name)(#name, name);   \
    static void name()

#define CHECK(cond) \
    do {            \
        if (!(cond)) ::mirvon::testing::fail(__FILE__, __LINE__, #cond); \
    } while (0)

// A check inside a loop over cases, saying which case failed.
#define CHECK_IN(cond, context)                                                                        \
    do {                                                                                               \
        if (!(cond)) ::mirvon::testing::fail(__FILE__, __LINE__, std::string(#cond " in ") + (context)); \
    } while (0)

#define CHECK_CLOSE(a, b, rel)                                                                  \
    do {                                                                                        \
        const double check_a_ = (a), check_b_ = (b);                                            \
        if (!::mirvon::testing::close(check_a_, check_b_, (rel)))                               \
            ::mirvon::testing::fail(__FILE__, __LINE__,                                         \
                                    #a " close to " #b " (" + std::to_string(check_a_) + " vs " + \
                                        std::to_string(check_b_) + ")");                        \
    } while (0)
