/*
 * Runs every registered test, or only those named by the first argument; exits 2 if none ran,
 * otherwise 1 on any failure.
 */
#include "check.hpp"

int main(int argc, char** argv) {
    using mirvon::testing::Registry;
    int run = 0;
    for (auto& [name, body] : Registry::tests()) {
        if (argc > 1 && name != argv[1]) continue;
        body();
        ++run;
    }
    if (run == 0) {
        std::cerr << "no test named " << (argc > 1 ? argv[1] : "") << "\n";
        return 2;
    }
    return Registry::failures() == 0 ? 0 : 1;
}
