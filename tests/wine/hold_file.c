/* Holds a file open as another program would: read and write access, shared for reading
   and writing but not for deletion, so that nobody can remove it or the folders above it.
   Creates the file when missing, says "held" once it is open, and lets go when its standard
   input ends. */
#include <windows.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    HANDLE file;
    char line[16];
    if (argc != 2) {
        fprintf(stderr, "usage: hold_file PATH\n");
        return 2;
    }
    file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin)) {
    }
    CloseHandle(file);
    return 0;
}
