// Sends one mail through the mail library, for tests that must run it in a
// namespace of their own (a private certificate store, for example):
//   send_mail SERVER RECIPIENTS SENDER SUBJECT BODY
// Prints "sent" and exits 0, or prints "error <text>" and exits 1.
#include <cstdio>
#include <string>

#include "bsmtp.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: send_mail SERVER RECIPIENTS SENDER SUBJECT BODY\n");
        return 2;
    }
    char attachments[] = "";
    char error[BSMTP_ERROR_TEXT_SIZE] = "";
    if (BSendMail(argv[1], argv[2], argv[3], argv[4], argv[5], attachments, error) != 0) {
        printf("sent\n");
        return 0;
    }
    printf("error %s\n", error);
    return 1;
}
