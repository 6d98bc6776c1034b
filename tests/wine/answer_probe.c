/* Watches the top-level window captioned ARGV[1] and says whether it went on answering:
   "found" once it has the window, then a message every quarter second until the window is
   gone or ARGV[2] seconds have passed. A window that leaves one unanswered for 5 s, or that
   the system takes for hung (no message taken for 5 s), is what a user sees as "Not
   Responding": "no answer at N ms", exit status 1. (A shorter wait is no fault: Wine's X
   driver holds the window's thread for about 2 s whenever xdotool moves the focus.)
   Otherwise "answered N, slowest M ms at T ms", exit status 0; no window, 2. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    HWND window = NULL;
    DWORD start, limit, slowest = 0, slowestAt = 0;
    int answered = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: answer_probe CAPTION SECONDS\n");
        return 2;
    }
    limit = (DWORD)atoi(argv[2]) * 1000;
    start = GetTickCount();
    while (!(window = FindWindowA(NULL, argv[1])) && GetTickCount() - start < 10000) Sleep(100);
    if (!window) {
        printf("no window %s\n", argv[1]);
        return 2;
    }
    printf("found\n");
    fflush(stdout);
    start = GetTickCount();
    while (IsWindow(window) && GetTickCount() - start < limit) {
        DWORD_PTR result = 0;
        DWORD sent = GetTickCount();
        LRESULT ok = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
        DWORD took = GetTickCount() - sent;
        if (!IsWindow(window)) break;
        if (!ok || IsHungAppWindow(window)) {
            printf("no answer at %lu ms\n", (unsigned long)(sent - start));
            return 1;
        }
        ++answered;
        if (took > slowest) {
            slowest = took;
            slowestAt = sent - start;
        }
        Sleep(250);
    }
    printf("answered %d, slowest %lu ms at %lu ms\n", answered, (unsigned long)slowest, (unsigned long)slowestAt);
    return 0;
}
