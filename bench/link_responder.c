/* The floor for frame intake over a pseudo-terminal: a minimal responder on the daemon's side of
 * the line that reads frames and answers each with a fixed 39-byte acknowledgement, doing nothing
 * else. bench_link runs it on the same kind of line as the daemon and compares the rates.
 *   link_responder DEVICE */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  /* An answer of an acknowledgement's size, the same for every frame: the meter side of the bench
   only counts the answers. */
  static const char ack[] =
      "\x02"
      "800022000000020261222120000000000054"
      "A7"
      "\x03";
  unsigned char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 0x03 && write(fd, ack, sizeof ack - 1) < 0) return 0;
    }
  }
}
