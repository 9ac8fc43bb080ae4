/* Compiled as C11 with -Wall -Wextra -Werror -pedantic: the public header is usable from C. */
#include "brenvik.h"

/* Without BRENVIK_SHORT_NAMES the short aliases are not declared, so an application may have a
 * function of its own called Close. */
int Close(int handle);
int Close(int handle) { return handle; }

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
