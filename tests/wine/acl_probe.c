/* Prints the account this process runs as, then the DACL of each path given, in the
   system's own SDDL form: "user S-1-5-...", then "PATH D:P(A;OICI;FA;;;...)...". */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    HANDLE token;
    DWORD size = 0;
    /* Receives the TOKEN_USER and, behind it, the SID that its pointer refers to, so the buffer
       must outlive the conversion below. */
    BYTE user[256];
    char *sid = NULL;
    int i, status = 0;
    /* Each call needs the result of the one before, and the chain stops at the first failure, so
       GetLastError belongs to that call. */
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, user, sizeof user, &size) ||
        !ConvertSidToStringSidA(((TOKEN_USER *)user)->User.Sid, &sid)) {
        printf("error token %lu\n", GetLastError());
        return 1;
    }
    printf("user %s\n", sid);
    LocalFree(sid);
    for (i = 1; i < argc; ++i) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        char *text = NULL;
        DWORD error = GetNamedSecurityInfoA(argv[i], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL,
                                            NULL, &descriptor);
        if (error != ERROR_SUCCESS ||
            !ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                  DACL_SECURITY_INFORMATION, &text, NULL)) {
            /* GetNamedSecurityInfoA returns its error code, while the conversion leaves its own in
               GetLastError. A path that fails sets the exit status, but the remaining paths are
               still printed. */
            printf("%s error %lu\n", argv[i], error ? error : GetLastError());
            status = 1;
        } else {
            printf("%s %s\n", argv[i], text);
        }
        if (text) LocalFree(text);
        if (descriptor) LocalFree(descriptor);
    }
    return status;
}
