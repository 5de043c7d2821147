// sanitizer_canary FAULT: commits one fault on purpose (overflow, use-after-free, leak or
// signed-overflow) so that the suite proves a sanitizer build really reports it; a build whose
// sanitizer flags were lost would pass every other test while checking nothing.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Opaque to the optimiser, so the faults below are not folded away or refused at compile time.
template <typename T> T launder(T value) {
    asm volatile("" : "+r"(value));
    return value;
}

void* volatile sink = nullptr;

} // namespace

int main(int argc, char** argv) {
    const std::string fault = argc == 2 ? argv[1] : "";
    if (fault == "overflow") {
        char* bytes = launder(new char[8]);
        std::printf("%d\n", bytes[launder(8)]);
        delete[] bytes;
    } else if (fault == "use-after-free") {
        char* bytes = launder(new char[8]);
        delete[] bytes;
        std::printf("%d\n", launder(bytes)[0]);
    } else if (fault == "leak") {
        sink = std::malloc(64);
        sink = nullptr;
    } else if (fault == "signed-overflow") {
        int big = launder(INT_MAX);
        std::printf("%d\n", big + 1);
    } else {
        std::fprintf(stderr, "usage: sanitizer_canary overflow|use-after-free|leak|signed-overflow\n");
        return 2;
    }
    return 0;
}
