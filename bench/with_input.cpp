// with_input: runs a command with standard input from a file and standard output
// to /dev/null, so that whole-process timings of an interactive program and of a
// plain command carry the same start-up cost.
//
// Usage: with_input INPUT COMMAND [ARGS...]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: with_input INPUT COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        std::perror("with_input");
        return 2;
    }
    execvp(argv[2], argv + 2);
    std::perror("with_input: exec");
    return 127;
}
