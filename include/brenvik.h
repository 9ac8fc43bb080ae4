/*
 * brenvik.h - C interface of Brenvik, a client library for the CMPP 2.0 short-message protocol.
 *
 * One loaded library holds one TCP link to one short-message gateway (ISMG). The application
 * starts it with CMPP_Startup, hands it messages with CMPP_Submit, and learns every outcome,
 * every mobile-originated message and every status report as an event: through a callback, or
 * by polling CMPP_Deliver.
 *
 * Threads
 *   The library runs up to three threads of its own: a sender (mode 0 or 2), a receiver and a
 *   keep-alive thread. CMPP_Submit, CMPP_Deliver, GetSeqid and CMPP_ActiveTest may be called
 *   from any number of threads at once. CMPP_Startup must not overlap with any other call into
 *   the library. CMPP_Submit and CMPP_Deliver may race CMPP_Close: each such call either is
 *   refused (ERR_NOT_STARTED, or -1 from CMPP_Deliver) or completes as usual, and CMPP_Close
 *   frees nothing while one of them is still inside the library.
 *
 * Callbacks
 *   A callback runs synchronously on the thread that produced the event (see CmppCallback),
 *   always with no lock of the library held, so it may call CMPP_Submit, CMPP_Deliver and
 *   GetSeqid, and may wait for other threads that are inside the library. CMPP_Close called
 *   from inside a callback returns -1 at once and stops nothing (it would have to wait for the
 *   callback's own thread). CMPP_Close waits for every callback in progress to return, so a
 *   callback that never returns holds CMPP_Close up.
 *
 * Records
 *   All records are plain structures of 32-bit integers (host byte order) and fixed byte
 *   arrays; their layout is fixed and checked at compile time below. Zero-fill a SubmitRequest
 *   before setting its fields.
 */
#ifndef BRENVIK_H
#define BRENVIK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of every exported function and of the callbacks: the C convention here,
 * the standard Windows convention (__stdcall) in the 32-bit Windows build. */
#if defined(_WIN32) && !defined(BRENVIK_CALL)
#define BRENVIK_CALL __stdcall
#elif !defined(BRENVIK_CALL)
#define BRENVIK_CALL
#endif

#if defined(BRENVIK_BUILDING_LIBRARY) && defined(_WIN32)
#define BRENVIK_EXPORT __declspec(dllexport)
#elif defined(BRENVIK_BUILDING_LIBRARY)
#define BRENVIK_EXPORT __attribute__((visibility("default")))
#else
#define BRENVIK_EXPORT
#endif

/* Reasons for a failed CMPP_Submit (in SubmitRequest.ErrorCode) or a finished submission
 * (in SubmitResultEvent.ErrorCode). */
#define ERR_WINDOW_FULL 5001      /* no place in the submit window became free within 1000 ms */
#define ERR_SEND_FAILED 5002      /* the packet could not be sent within maxRetries tries */
#define ERR_RESPONSE_TIMEOUT 5003 /* no CMPP_SUBMIT_RESP within responseTimeout seconds of the
                                     write that sent it, or the client stopped while the
                                     submission was outstanding */
#define ERR_ENCODE_FAILED 5006    /* the request could not be encoded into a CMPP_SUBMIT */
#define ERR_NOT_STARTED 5007      /* the client is not started, or CMPP_Close is stopping it */
#define ERR_GATEWAY_RESULT 5008   /* a CMPP 3.0 gateway refused the submission with a Result above
                                     255: see SubmitResultEvent.Result */

/* Event kinds, as found in EventRecord.EventType and CMPP_Deliver's *eventType. */
#define CMPP_EVENT_DELIVER 0       /* a mobile-originated message: DeliverEvent */
#define CMPP_EVENT_REPORT 1        /* a status report on an earlier submission: ReportEvent */
#define CMPP_EVENT_SUBMIT_RESULT 2 /* the outcome of one submission: SubmitResultEvent */

/*
 * One mobile-terminated message for CMPP_Submit: 544 bytes. Fields named after CMPP fields
 * carry that field; 32-bit fields marked "low byte" send only their value modulo 256. Byte
 * arrays are sent as they stand, so zero-fill the record first. The Spare stretches are never
 * read or written by the library.
 */
typedef struct SubmitRequest {
    uint8_t Spare0[4]; /* not read or written by the library */
    int32_t UserRef1;            /* your reference, returned unchanged in the SubmitResultEvent */
    int32_t UserRef2;            /* your second reference, returned likewise */
    char Msg_src[12];            /* up to 11 characters; empty: the defaultMsgSrc of CMPP_Startup.
                                    The first 6 bytes go on the wire */
    int32_t Registered_Delivery; /* low byte: 1 asks the gateway for a status report */
    int32_t Msg_level;           /* low byte: message priority */
    uint8_t Spare1[12]; /* not read or written by the library */
    int32_t Msg_Fmt;             /* low byte: content coding (0 ASCII, 8 UCS-2, 15 GBK, ...) */
    char Service_Id[10];         /* the service code, sent as its 10 bytes */
    uint8_t Spare2[1]; /* not read or written by the library */
    char FeeType[5];             /* up to 2 characters ending with NUL here; sent zero-padded on
                                    the left ("5" -> "05", "" -> "00") */
    int32_t Fee_UserType;        /* low byte: who pays */
    char FeeCode[14];            /* up to 6 characters ending with NUL here; sent zero-padded on
                                    the left ("100" -> "000100") */
    char ValId_Time[17];         /* validity period, sent as its 17 bytes */
    uint8_t Spare3[1]; /* not read or written by the library */
    char At_Time[17];            /* scheduled delivery time, sent as its 17 bytes */
    uint8_t Spare4[1]; /* not read or written by the library */
    char Src_Id[21];             /* sender number; first byte 0: the defaultSrcId of CMPP_Startup */
    uint8_t Spare5[5]; /* not read or written by the library */
    char Fee_terminal_Id[21];    /* number that is charged, sent as its 21 bytes */
    uint8_t Spare6[15]; /* not read or written by the library */
    char Dest_terminal_Id[21];   /* the one destination number, sent as its 21 bytes */
    uint8_t Spare7[11]; /* not read or written by the library */
    int32_t Msg_Length;          /* content bytes to send, low byte used; 0: the library measures
                                    Msg_Content up to its first NUL and writes the count here */
    char Msg_Content[256];       /* the content; its first Msg_Length bytes are sent */
    int32_t TP_pId;              /* low byte: GSM protocol identifier */
    int32_t TP_udhi;             /* low byte: 1 when Msg_Content starts with a user data header */
    uint8_t Spare8[11]; /* not read or written by the library */
    char Sequence_Id[11];        /* empty: the library numbers the packet; else a decimal text (up
                                    to 10 characters) used as the packet's Sequence_Id */
    char Reserve[8];             /* sent as its 8 bytes after the content */
    uint8_t Spare9[14]; /* not read or written by the library */
    int32_t ErrorCode;           /* written only when CMPP_Submit returns -1: 5007, 5001 or 5006 */
    uint8_t Spare10[8]; /* not read or written by the library */
    int32_t Pk_total;            /* low byte: number of parts of a long message */
    int32_t Pk_number;           /* low byte: number of this part */
} SubmitRequest;

/*
 * Event payloads. Every byte that no field reaches is zero. Texts end with a NUL inside their
 * field unless a comment says otherwise. Numbers rendered as text are decimal.
 */

/* A mobile-originated message (EventType 0): 432 bytes. */
typedef struct DeliverEvent {
    int32_t DeliverTag;          /* the deliverTag given to CMPP_Startup */
    char Msg_src[12];            /* the defaultMsgSrc given to CMPP_Startup */
    char MsgIdHigh[11];          /* upper 32 bits of the packet's Msg_Id, unsigned decimal */
    char Sequence_Id[11];        /* the packet's Sequence_Id as signed decimal; a value of 11
                                    characters fills the field with no NUL */
    char Service_Id[11];         /* the packet's Service_Id */
    char Reserved[9];            /* the packet's 8 Reserved bytes, as text */
    uint8_t Spare0[18]; /* not written: always zero */
    int32_t Msg_Fmt;             /* the packet's Msg_Fmt (signed); 15 when converted from UCS-2 */
    uint8_t Spare1[24]; /* not written: always zero */
    char Src_terminal_Id[22];    /* the sending handset's number */
    uint8_t Spare2[10]; /* not written: always zero */
    char Dest_Id[22];            /* the number the handset sent to (your service number) */
    uint8_t Spare3[10]; /* not written: always zero */
    int32_t Msg_Length;          /* number of content bytes in Msg_Content, 0 to 255 */
    char Msg_Content[260];       /* the content as received; UCS-2 (Msg_Fmt 8) arrives converted
                                    to GBK and NUL-terminated, the rest of the UCS-2 bytes
                                    left behind the NUL */
} DeliverEvent;

/* A status report (EventType 1): 160 bytes. */
typedef struct ReportEvent {
    char Msg_src[12];            /* the defaultMsgSrc given to CMPP_Startup */
    char Dest_Id[22];            /* the CMPP_DELIVER's Dest_Id */
    char Dest_terminal_Id[22];   /* the report's 21 Dest_terminal_Id bytes */
    uint8_t Spare0[10]; /* not written: always zero */
    char Msg_Id[20];             /* the submission's Msg_Id (as in its SubmitResultEvent), unsigned
                                    decimal; a 20-digit value fills the field with no NUL */
    char SMSC_sequence[11];      /* the report's SMSC_sequence as signed decimal; a value of 11
                                    characters fills the field with no NUL */
    char Submit_time[11];        /* the report's 10 Submit_time bytes (YYMMDDHHMM) */
    uint8_t Spare1[6]; /* not written: always zero */
    char Done_time[11];          /* the report's 10 Done_time bytes (YYMMDDHHMM) */
    uint8_t Spare2[6]; /* not written: always zero */
    char Stat[8];                /* the report's 7 Stat bytes ("DELIVRD", ...) */
    uint8_t Spare3[5]; /* not written: always zero */
    char MsgIdLow[16];           /* lower 32 bits of the report's Msg_Id, unsigned decimal */
} ReportEvent;

/* The outcome of one submission (EventType 2): 116 bytes. */
typedef struct SubmitResultEvent {
    int32_t UserRef1;            /* the SubmitRequest's UserRef1 */
    int32_t UserRef2;            /* the SubmitRequest's UserRef2 */
    char Msg_src[12];            /* the Msg_src text used: the request's own or the default */
    char Src_Id[22];             /* the Src_Id sent */
    char Dest_terminal_Id[22];   /* the Dest_terminal_Id sent */
    uint8_t Spare0[10]; /* not written: always zero */
    char Msg_Id[20];             /* from a CMPP_SUBMIT_RESP only: the gateway's Msg_Id, unsigned
                                    decimal, no NUL when 20 digits; all zero otherwise */
    char Sequence_Id[12];        /* from a CMPP_SUBMIT_RESP only: the packet's Sequence_Id as
                                    signed decimal; all zero otherwise */
    uint8_t Spare1[2]; /* not written: always zero */
    int32_t ErrorCode;           /* 0 accepted; the gateway's other Result (2.0: the byte as a
                                    signed number; 3.0: 1 to 255, or ERR_GATEWAY_RESULT for one
                                    above); 5002; 5003 */
    int32_t Result;              /* from a CMPP_SUBMIT_RESP only: its Result as sent (2.0: the
                                    byte, 0 to 255; 3.0: the four bytes, to be read as uint32_t
                                    above 2^31 - 1); 0 when no answer came (Sequence_Id empty) */
} SubmitResultEvent;

/* The unit of the event queue: 436 bytes. */
typedef struct EventRecord {
    int32_t EventType;           /* CMPP_EVENT_DELIVER, CMPP_EVENT_REPORT or CMPP_EVENT_SUBMIT_RESULT */
    union {
        DeliverEvent Deliver;
        ReportEvent Report;
        SubmitResultEvent SubmitResult;
        uint8_t Bytes[432];
    } Payload;                   /* the payload of that kind; what follows a shorter one is zero */
} EventRecord;

/*
 * An event callback: userData as given to CMPP_Startup, and the address of the event's payload
 * (a DeliverEvent, ReportEvent or SubmitResultEvent). The payload belongs to the library and is
 * valid only until the callback returns; copy what you need. Called on:
 *   DeliverCallback, ReportCallback: the receiver thread;
 *   SubmitResultCallback: the receiver thread (gateway responses), the sender thread (time-outs,
 *   failed sends, and every submission left when CMPP_Close runs), or your own thread inside
 *   CMPP_Submit when it finds the window full and reports overdue submissions.
 * While a callback runs, its thread does nothing else (the receiver reads no packets).
 */
typedef void(BRENVIK_CALL *CmppCallback)(void *userData, const void *payload);

/*
 * Connects to the gateway, logs in and starts the worker threads.
 *   mode            0 or 2: messages are submitted and received; any other value: receive
 *                   only (no sender thread; CMPP_Submit refuses with ERR_NOT_STARTED).
 *   sourceAddr      the account (Source_Addr), at most 11 characters.
 *   sharedSecret    the account's secret, at most 19 characters; used only for the login digest.
 *   defaultMsgSrc   Msg_src for requests that leave it empty, at most 11 characters; also copied
 *                   into every DeliverEvent and ReportEvent.
 *   defaultSrcId    Src_Id for requests that leave it empty, at most 23 characters.
 *   auxText         not used: may be NULL or any text.
 *   gatewayAddress  the gateway's IPv4 address in dotted-decimal form (no name lookup).
 *   gatewayPort     the gateway's TCP port; only the low 16 bits are used.
 *   auxAddress      not used: may be NULL or any text.    auxPort  not used.
 *   windowSize      submissions held at once, 1 to 65536; the event queue holds twice as many.
 *   responseTimeout seconds to wait for each CMPP_SUBMIT_RESP (unsigned), counted from the write
 *                   that sent the CMPP_SUBMIT: time spent waiting in the window to be sent (while
 *                   the link logs in again) does not count.
 *   maxRetries      limit on repeated sends of one CMPP_SUBMIT; for a CMPP_DELIVER_RESP, the
 *                   tries after the first (each on a new link), so even 0 answers every message.
 *                   Nothing is written on a link until its login is accepted: a wait of 1000 ms
 *                   for it that ends with the link still down counts as a failed send, so a
 *                   link that stays down gives its waiting submissions up (ERR_SEND_FAILED).
 *   deliverTag      copied into every DeliverEvent.
 *   userData        handed back as the first argument of every callback.
 *   the callbacks   each may be null: events of that kind then wait for CMPP_Deliver.
 * Returns 0 when the login was accepted (or the client was already started: nothing changes);
 * the gateway's refusal Status (1 to 127, -128 to -2) when it refused the login; -1 when the
 * connection or the login failed (no answer within 3 s, a malformed answer, Status 0xFF), and
 * also when an argument is out of range (a null or too long text, a windowSize out of range, an
 * address that is not dotted-decimal IPv4): then nothing is started.
 * After a refusal Status, or a -1 for a failed connection or login, the client is started all
 * the same: it keeps reconnecting and logging in by itself. Call CMPP_Close to give up. The two
 * kinds of -1 cannot be told apart, so after any -1 call CMPP_Close before calling CMPP_Startup
 * again (it does nothing when nothing was started); without it a second CMPP_Startup returns 0
 * at once and keeps the first call's settings.
 */
BRENVIK_EXPORT int32_t BRENVIK_CALL CMPP_Startup(int32_t mode, const char *sourceAddr,
    const char *sharedSecret, const char *defaultMsgSrc, const char *defaultSrcId,
    const char *auxText, const char *gatewayAddress, uint32_t gatewayPort,
    const char *auxAddress, uint32_t auxPort, int32_t windowSize, uint32_t responseTimeout,
    int32_t maxRetries, uint32_t deliverTag, void *userData, CmppCallback DeliverCallback,
    CmppCallback ReportCallback, CmppCallback SubmitResultCallback);

/*
 * Stores one message in the submit window; the sender thread sends it later. Waits at most
 * 1000 ms for a free place. Returns 0 when stored: exactly one SubmitResultEvent follows, with
 * one exception: the submissions still outstanding when CMPP_Close runs are reported
 * (ERR_RESPONSE_TIMEOUT) only to a SubmitResultCallback; without one they are dropped, since the
 * event queue is discarded by the same CMPP_Close. Returns -1 when not stored, with
 * request->ErrorCode set to ERR_NOT_STARTED (not started, stopping, or receive-only mode),
 * ERR_WINDOW_FULL or ERR_ENCODE_FAILED. May write request->Msg_Length (see there). Keeps no reference to the record.
 * A null request gives -1 at once.
 */
BRENVIK_EXPORT int32_t BRENVIK_CALL CMPP_Submit(SubmitRequest *request);

/*
 * Takes one queued event, waiting at most 1000 ms. Returns 0 with *eventType set and the payload
 * copied into the one buffer of its kind (432, 160 or 116 bytes); the other buffers are not
 * touched. Returns -1 when no event came (nothing written), -2 for a record of an unknown kind
 * (*eventType set, no buffer written). All four pointers must be valid: a null one gives -1 at
 * once, and no event is taken.
 */
BRENVIK_EXPORT int32_t BRENVIK_CALL CMPP_Deliver(int32_t *eventType, DeliverEvent *deliverBuf,
    ReportEvent *reportBuf, SubmitResultEvent *submitResultBuf);

/* Does nothing and returns 0: link tests are sent by the keep-alive thread alone. */
BRENVIK_EXPORT int32_t BRENVIK_CALL CMPP_ActiveTest(int32_t ignored);

/*
 * Stops the client: sends CMPP_TERMINATE, ends the worker threads (the sender first reports
 * every submission still in the window with ERR_RESPONSE_TIMEOUT, through SubmitResultCallback
 * only: without that callback those outcomes are lost), closes the link and discards queued
 * events. Returns 0; does nothing when not started. Returns -1 at once, stopping nothing, when
 * called from inside one of the library's callbacks. Unloading the library without CMPP_Close
 * does not stop a started client: it keeps the library loaded and goes on running.
 */
BRENVIK_EXPORT int32_t BRENVIK_CALL CMPP_Close(void);

/* Returns the next number of the library's sequence counter (also before CMPP_Startup); every
 * call uses one up. Usable as a SubmitRequest's Sequence_Id. */
BRENVIK_EXPORT uint32_t BRENVIK_CALL GetSeqid(void);

/*
 * Short aliases: the same functions under the names without the CMPP_ prefix. The library always
 * exports them, but names as common as Close, Submit and Deliver would clash with an
 * application's own functions, so they are declared only when the application asks for them by
 * defining BRENVIK_SHORT_NAMES before including this header.
 */
#ifdef BRENVIK_SHORT_NAMES
BRENVIK_EXPORT int32_t BRENVIK_CALL Startup(int32_t mode, const char *sourceAddr,
    const char *sharedSecret, const char *defaultMsgSrc, const char *defaultSrcId,
    const char *auxText, const char *gatewayAddress, uint32_t gatewayPort,
    const char *auxAddress, uint32_t auxPort, int32_t windowSize, uint32_t responseTimeout,
    int32_t maxRetries, uint32_t deliverTag, void *userData, CmppCallback DeliverCallback,
    CmppCallback ReportCallback, CmppCallback SubmitResultCallback);
BRENVIK_EXPORT int32_t BRENVIK_CALL Submit(SubmitRequest *request);
BRENVIK_EXPORT int32_t BRENVIK_CALL Deliver(int32_t *eventType, DeliverEvent *deliverBuf,
    ReportEvent *reportBuf, SubmitResultEvent *submitResultBuf);
BRENVIK_EXPORT int32_t BRENVIK_CALL ActiveTest(int32_t ignored);
BRENVIK_EXPORT int32_t BRENVIK_CALL Close(void);
#endif /* BRENVIK_SHORT_NAMES */

/* Compile-time checks of the record layouts shared with the application. */
#if defined(__cplusplus)
#define BRENVIK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BRENVIK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define BRENVIK_STATIC_ASSERT_JOIN2(a, b) a##b
#define BRENVIK_STATIC_ASSERT_JOIN(a, b) BRENVIK_STATIC_ASSERT_JOIN2(a, b)
#define BRENVIK_STATIC_ASSERT(cond, msg) \
    typedef char BRENVIK_STATIC_ASSERT_JOIN(brenvik_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif
#define BRENVIK_AT(type, field, offset) \
    BRENVIK_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

BRENVIK_STATIC_ASSERT(sizeof(SubmitRequest) == 544, "SubmitRequest size");
BRENVIK_AT(SubmitRequest, UserRef1, 4);
BRENVIK_AT(SubmitRequest, UserRef2, 8);
BRENVIK_AT(SubmitRequest, Msg_src, 12);
BRENVIK_AT(SubmitRequest, Registered_Delivery, 24);
BRENVIK_AT(SubmitRequest, Msg_level, 28);
BRENVIK_AT(SubmitRequest, Msg_Fmt, 44);
BRENVIK_AT(SubmitRequest, Service_Id, 48);
BRENVIK_AT(SubmitRequest, FeeType, 59);
BRENVIK_AT(SubmitRequest, Fee_UserType, 64);
BRENVIK_AT(SubmitRequest, FeeCode, 68);
BRENVIK_AT(SubmitRequest, ValId_Time, 82);
BRENVIK_AT(SubmitRequest, At_Time, 100);
BRENVIK_AT(SubmitRequest, Src_Id, 118);
BRENVIK_AT(SubmitRequest, Fee_terminal_Id, 144);
BRENVIK_AT(SubmitRequest, Dest_terminal_Id, 180);
BRENVIK_AT(SubmitRequest, Msg_Length, 212);
BRENVIK_AT(SubmitRequest, Msg_Content, 216);
BRENVIK_AT(SubmitRequest, TP_pId, 472);
BRENVIK_AT(SubmitRequest, TP_udhi, 476);
BRENVIK_AT(SubmitRequest, Sequence_Id, 491);
BRENVIK_AT(SubmitRequest, Reserve, 502);
BRENVIK_AT(SubmitRequest, ErrorCode, 524);
BRENVIK_AT(SubmitRequest, Pk_total, 536);
BRENVIK_AT(SubmitRequest, Pk_number, 540);

BRENVIK_STATIC_ASSERT(sizeof(DeliverEvent) == 432, "DeliverEvent size");
BRENVIK_AT(DeliverEvent, DeliverTag, 0);
BRENVIK_AT(DeliverEvent, Msg_src, 4);
BRENVIK_AT(DeliverEvent, MsgIdHigh, 16);
BRENVIK_AT(DeliverEvent, Sequence_Id, 27);
BRENVIK_AT(DeliverEvent, Service_Id, 38);
BRENVIK_AT(DeliverEvent, Reserved, 49);
BRENVIK_AT(DeliverEvent, Msg_Fmt, 76);
BRENVIK_AT(DeliverEvent, Src_terminal_Id, 104);
BRENVIK_AT(DeliverEvent, Dest_Id, 136);
BRENVIK_AT(DeliverEvent, Msg_Length, 168);
BRENVIK_AT(DeliverEvent, Msg_Content, 172);

BRENVIK_STATIC_ASSERT(sizeof(ReportEvent) == 160, "ReportEvent size");
BRENVIK_AT(ReportEvent, Msg_src, 0);
BRENVIK_AT(ReportEvent, Dest_Id, 12);
BRENVIK_AT(ReportEvent, Dest_terminal_Id, 34);
BRENVIK_AT(ReportEvent, Msg_Id, 66);
BRENVIK_AT(ReportEvent, SMSC_sequence, 86);
BRENVIK_AT(ReportEvent, Submit_time, 97);
BRENVIK_AT(ReportEvent, Done_time, 114);
BRENVIK_AT(ReportEvent, Stat, 131);
BRENVIK_AT(ReportEvent, MsgIdLow, 144);

BRENVIK_STATIC_ASSERT(sizeof(SubmitResultEvent) == 116, "SubmitResultEvent size");
BRENVIK_AT(SubmitResultEvent, UserRef1, 0);
BRENVIK_AT(SubmitResultEvent, UserRef2, 4);
BRENVIK_AT(SubmitResultEvent, Msg_src, 8);
BRENVIK_AT(SubmitResultEvent, Src_Id, 20);
BRENVIK_AT(SubmitResultEvent, Dest_terminal_Id, 42);
BRENVIK_AT(SubmitResultEvent, Msg_Id, 74);
BRENVIK_AT(SubmitResultEvent, Sequence_Id, 94);
BRENVIK_AT(SubmitResultEvent, ErrorCode, 108);
BRENVIK_AT(SubmitResultEvent, Result, 112);

BRENVIK_STATIC_ASSERT(sizeof(EventRecord) == 436, "EventRecord size");
BRENVIK_AT(EventRecord, EventType, 0);
BRENVIK_AT(EventRecord, Payload, 4);

#undef BRENVIK_AT

#ifdef __cplusplus
}
#endif

#endif /* BRENVIK_H */
