// A deliberate signed overflow, built with the fuzz preset's flags: fuzz/run
// runs it first and refuses to fuzz when it does not abort, since a build
// that lets undefined behaviour pass would report it as a clean run.
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
    volatile int big = INT_MAX;
    const int sum = big + argc;  // argc is 1: overflows
    std::printf("%d\n", sum);
    return 0;
}
