/* A program on the C library, newlib, which reaches the host through
   semihosting alone: its start-up asks for the heap and the command line,
   stdio goes to the host's standard streams, fopen() to its files, and the
   return from main to the host as the exit code.

   It prints its arguments, echoes a line of standard input, writes to
   standard error, then opens each argument after the first as a file and
   prints what it holds, or errno if the host refused it. */

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern void _start(void);

/* The watchdog runs from reset and would reset the chip under a program
   that runs longer than it counts: stopped before the start-up runs. */
__attribute__((naked, noreturn)) static void reset(void)
{
    __asm__ volatile(
        "ldr r0, =0x40002588\n"  /* T3CON: the watchdog stopped */
        "movs r1, #0\n"
        "strh r1, [r0]\n"
        "b _start\n");
}

/* A fault ends the run as a handler that spins. */
static void spin(void)
{
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))0x20002000, reset, spin, spin, spin, spin, spin, 0, 0, 0, 0, spin, spin, 0, spin, spin,
};

int main(int argc, char** argv)
{
    printf("argc %d\n", argc);
    for (int i = 0; i < argc; ++i)
        printf("argv[%d] %s\n", i, argv[i]);

    char line[64];
    if (fgets(line, sizeof line, stdin))
        printf("read: %s", line);
    else
        printf("read nothing\n");

    fprintf(stderr, "a line on stderr\n");

    for (int i = 1; i < argc; ++i) {
        FILE* f = fopen(argv[i], "r");
        if (!f) {
            printf("%s: refused, errno %d\n", argv[i], errno);
            continue;
        }
        /* No buffer from the heap: RAM is small. */
        setvbuf(f, NULL, _IONBF, 0);
        char text[64];
        const size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        printf("%s: %s", argv[i], text);
        fclose(f);
    }
    return 3;
}
