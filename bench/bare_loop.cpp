// The baseline of the crash-loop benchmark: start a program, reap it, start
// it again, with nothing else in between. Usage: vesk_bare_loop PROGRAM
// [ARG...]. It goes on while the program dies of a signal, and stops when
// the program ends by itself, so a program that cannot run does not spin.

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    for (;;) {
        pid_t pid = fork();
        if (pid < 0) {
            return 1;
        }
        if (pid == 0) {
            execv(argv[1], &argv[1]);
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
            return 1;
        }
    }
}
