// The floor of a pipe: reads standard input to its end into one buffer of
// 1 MiB, having grown a pipe to 1 MiB as pre does, and does nothing else.
//   cat a.pre | build/pipe_drain
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

int main() {
#ifdef F_SETPIPE_SZ
    (void)fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::perror("pipe_drain");
            return 1;
        }
        return 0;
    }
}
