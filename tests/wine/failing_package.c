/* An update package that unpacks part of its files into the folder its "/T:" switch
   names and then fails with exit code 3, as a package whose unpacking broke off would. */
#include <windows.h>
#include <string.h>

static void put(const char *folder, const char *name, const char *text)
{
    char path[MAX_PATH];
    DWORD written;
    HANDLE file;
    if (strlen(folder) + strlen(name) + 2 > sizeof path) return;
    strcpy(path, folder);
    strcat(path, "\\");
    strcat(path, name);
    file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, text, (DWORD)strlen(text), &written, NULL);
    CloseHandle(file);
}

int main(void)
{
    const char *switches = strstr(GetCommandLineA(), "/T:");
    char folder[MAX_PATH];
    size_t length;
    if (switches) {
        switches += 3;
        length = strcspn(switches, " ");
        if (length >= sizeof folder) length = sizeof folder - 1;
        memcpy(folder, switches, length);
        folder[length] = '\0';
        while (length > 0 && folder[length - 1] == '\\') folder[--length] = '\0';
        put(folder, "vxworks.z", "half an image");
        put(folder, "SERVER2.PEM", "-----BEGIN CERTIFICATE-----\r\n");
    }
    return 3;
}
