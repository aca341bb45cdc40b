// The supervised program of the benchmark. It counts its start by appending
// one byte to the file named by its first argument, so the benchmark reads
// the number of starts as the file's size: an O_APPEND write lands whole and
// needs no lock however many starts overlap. Then it dies of SIGKILL at
// once, or, with "sleep" as its second argument, waits forever.
//
// It is the same binary on both sides of the comparison and does as little
// as it can, so that the cost of each restart beyond it is the supervisor's.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, "x", 1) != 1) {
        return 1;
    }
    if (argc > 2 && std::strcmp(argv[2], "sleep") == 0) {
        for (;;) {
            pause();
        }
    }
    raise(SIGKILL);
    return 1;
}
