// Sends mails through the mail library, for tests that must run it in a
// namespace of their own (a private certificate store, for example), or
// watch what it does at exit:
//   send_mail SERVER RECIPIENTS SENDER SUBJECT BODY [SERVER RECIPIENTS ...]
// Each group of five is one BSendMail call, in turn, in one process. Prints
// "sent" or "error <text>" for each; exits 0 when every mail was sent, 1
// otherwise.
#include <cstdio>
#include <string>

#include "bsmtp.h"

int main(int argc, char** argv) {
    if (argc < 6 || (argc - 1) % 5 != 0) {
        fprintf(stderr, "usage: send_mail SERVER RECIPIENTS SENDER SUBJECT BODY [...]\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i += 5) {
        char attachments[] = "";
        char error[BSMTP_ERROR_TEXT_SIZE] = "";
        if (BSendMail(argv[i], argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], attachments,
                      error) != 0) {
            printf("sent\n");
        } else {
            printf("error %s\n", error);
            status = 1;
        }
        fflush(stdout);
    }
    return status;
}
