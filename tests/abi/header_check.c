/* Compiled as C11 with -Wall -Wextra -Werror -pedantic: the public header is usable from C. */
#include "brenvik.h"

int brenvik_header_check(void) {
    SubmitRequest request = {0};
    EventRecord record = {0};
    DeliverEvent deliver = {0};
    ReportEvent report = {0};
    SubmitResultEvent result = {0};
    CmppCallback callback = 0;
    (void)callback;
    return (int)(sizeof request + sizeof record + sizeof deliver + sizeof report + sizeof result);
}
