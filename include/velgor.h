/*
 * velgor.h - the public interface of the audio API library VELGOR.
 *
 * Every operation becomes one or more requests to the audio driver behind the
 * device "ALSA32$". The records below cross to the driver byte for byte in the
 * little-endian layouts given here (not the host's <sound/asound.h>), so each
 * one carries static assertions on its size and on the offsets callers rely on.
 *
 * Usable from C (C11) and C++. Link with libvelgor.so.1:
 *   cc prog.c $(pkg-config --cflags --libs velgor)
 *   CMake: find_package(Velgor) and target_link_libraries(prog Velgor::velgor)
 *
 * The library starts when it is loaded (it checks the driver and reads each
 * card's controls); a program asks velgor_startup_result first. Then, for
 * example, to set the left volume of card 0 and play a second of stereo
 * samples at 44100 Hz (the library converts when the card runs otherwise):
 *
 *   const char *why;
 *   if (velgor_startup_result(&why) != 0) { fprintf(stderr, "%s\n", why); exit(1); }
 *   int32_t id = velgor_get_id_by_name(0, "Master Playback Volume", 0);
 *   if (id > 0) velgor_mixer_put_value(0, id, 20, 0);
 *
 *   velgor_pcm *pcm = NULL;
 *   if (velgor_pcm_open(0, SND_PCM_STREAM_PLAYBACK, 0, 0, 44100, 2,
 *                       SND_PCM_FORMAT_S16_LE, &pcm) == 0 &&
 *       velgor_pcm_prepare(pcm) == 0) {
 *     const char *p = (const char *)samples;      // 44100 frames of 4 bytes
 *     int32_t left = 44100 * 4;
 *     while (left > 0) {
 *       int32_t n = velgor_pcm_write(pcm, p, left);
 *       if (n > 0) { p += n; left -= n; }
 *       else if (n == 0 || n == VELGOR_EAGAIN) velgor_pcm_wait(pcm, 1000);
 *       else if (n == VELGOR_EPIPE) velgor_pcm_prepare(pcm);
 *       else break;                                // a failure: see the codes
 *     }
 *   }
 *   velgor_pcm_close(pcm);
 *
 * examples/ in the sources holds a whole player and a mixer watcher.
 */
#ifndef VELGOR_H
#define VELGOR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#define VELGOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VELGOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define VELGOR_API __attribute__((visibility("default")))
#else
#define VELGOR_API
#endif

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */
/* ------------------------------------------------------------------------ */

/* The one driver version the library works with: velgor_get_version()
 * reports it, any other refuses the start-up. */
#define REQUIRED_DRIVER_VERSION 111
#define MAX_CARDS 8

/* I/O control category of every driver request. */
#define VELGOR_IOCTL_CATEGORY 0x92

/* Driver function codes. */
#define REQ_CLOSE_ALL_PCMS 31
#define REQ_GET_VERSION 65
#define REQ_GET_PCM_INSTANCES 66
#define REQ_GET_PCM_CAPS 67
#define REQ_SET_PCM 68
#define REQ_GET_CARD_COUNT 72
#define REQ_GET_CARD_INFO 73
#define REQ_GET_CTL_COUNT 80
#define REQ_GET_CTL_LIST 81
#define REQ_GET_CTL_INFO 82
#define REQ_GET_CTL_VALUE 83
#define REQ_PUT_CTL_VALUE 84
#define REQ_MIXER_WAIT 85
#define REQ_PCM_OPEN 96
#define REQ_PCM_CLOSE 97
#define REQ_PCM_READ 98
#define REQ_PCM_WRITE 99
#define REQ_PCM_PAUSE 100
#define REQ_PCM_RESUME 101
#define REQ_PCM_DROP 102
#define REQ_PCM_STATUS 104
#define REQ_PCM_HW_REFINE 105
#define REQ_PCM_HW_PARAMS 112
#define REQ_PCM_SW_PARAMS 113
#define REQ_PCM_PREPARE 114
#define REQ_PCM_WAIT 115
#define REQ_PCM_START 116

/* Library result codes. */
#define ERR_DEVICE_OPEN (-10001)
#define ERR_BAD_ARGUMENT (-10002)
#define ERR_REQUEST_FAILED (-10003)
#define ERR_NO_MEMORY (-10004)
#define ERR_BAD_CARD (-10005)
#define ERR_BAD_STREAM (-10006)
#define ERR_STREAM_REFUSED (-10007)
#define ERR_NOT_FOUND (-10009)
#define ERR_CONVERSION (-10011)

/* Results of the value functions (velgor_mixer_put_value and kin). */
#define ERR_BAD_VALUE (-1)           /* no identifier, no memory, or value or index outside */
#define ERR_CONTROL_UNREADABLE (-3)  /* the control's records could not be read */

/* Driver results the library passes through (the driver's own numbering). */
#define VELGOR_EBADF (-9)      /* no such stream */
#define VELGOR_EAGAIN (-11)    /* nothing can be moved now */
#define VELGOR_EBUSY (-16)     /* every substream of the instance is open */
#define VELGOR_ENODEV (-19)    /* no such card, instance or direction */
#define VELGOR_EINVAL (-22)    /* invalid argument */
#define VELGOR_EPIPE (-32)     /* stream in xrun */
#define VELGOR_ETIMEDOUT (-62) /* a wait timed out */
#define VELGOR_EBADFD (-77)    /* the stream is in the wrong state */

/* The timeout of velgor_mixer_wait and velgor_pcm_wait that never ends (any
 * negative one does); 0 only looks. */
#define VELGOR_WAIT_FOREVER (-1)

/* Control element types (snd_ctl_elem_info.type). */
#define SND_CTL_ELEM_TYPE_NONE 0
#define SND_CTL_ELEM_TYPE_BOOLEAN 1
#define SND_CTL_ELEM_TYPE_INTEGER 2
#define SND_CTL_ELEM_TYPE_ENUMERATED 3
#define SND_CTL_ELEM_TYPE_BYTES 4
#define SND_CTL_ELEM_TYPE_IEC958 5
#define SND_CTL_ELEM_TYPE_INTEGER64 6

/* Control interface (snd_ctl_elem_id.iface) and access bits. */
#define SND_CTL_ELEM_IFACE_MIXER 2
#define SND_CTL_ELEM_ACCESS_READ 0x1
#define SND_CTL_ELEM_ACCESS_WRITE 0x2

/* Stream states (snd_pcm_status.state). */
#define SND_PCM_STATE_OPEN 0
#define SND_PCM_STATE_SETUP 1
#define SND_PCM_STATE_PREPARED 2
#define SND_PCM_STATE_RUNNING 3
#define SND_PCM_STATE_XRUN 4
#define SND_PCM_STATE_DRAINING 5
#define SND_PCM_STATE_PAUSED 6

/* Hardware parameter indexes: masks 0..3, intervals 8..19. */
#define SND_PCM_HW_PARAM_ACCESS 0
#define SND_PCM_HW_PARAM_FORMAT 2
#define SND_PCM_HW_PARAM_FIRST_MASK 0
#define SND_PCM_HW_PARAM_LAST_MASK 3
#define SND_PCM_HW_PARAM_SAMPLE_BITS 8
#define SND_PCM_HW_PARAM_FRAME_BITS 9
#define SND_PCM_HW_PARAM_CHANNELS 10
#define SND_PCM_HW_PARAM_RATE 11
#define SND_PCM_HW_PARAM_PERIOD_TIME 12
#define SND_PCM_HW_PARAM_PERIOD_SIZE 13
#define SND_PCM_HW_PARAM_PERIOD_BYTES 14
#define SND_PCM_HW_PARAM_PERIODS 15
#define SND_PCM_HW_PARAM_BUFFER_TIME 16
#define SND_PCM_HW_PARAM_BUFFER_SIZE 17
#define SND_PCM_HW_PARAM_BUFFER_BYTES 18
#define SND_PCM_HW_PARAM_TICK_TIME 19
#define SND_PCM_HW_PARAM_FIRST_INTERVAL 8
#define SND_PCM_HW_PARAM_LAST_INTERVAL 19

#define SND_PCM_ACCESS_RW_INTERLEAVED 3

/* Stream directions (velgor_pcm_open, the find functions). */
#define SND_PCM_STREAM_PLAYBACK 0
#define SND_PCM_STREAM_CAPTURE 1

/* Sample format codes (ALSA numbering), the bit numbers of the format mask.
 * The rate and channel conversion takes signed 16-bit little-endian only. */
#define SND_PCM_FORMAT_S8 0
#define SND_PCM_FORMAT_U8 1
#define SND_PCM_FORMAT_S16_LE 2
#define SND_PCM_FORMAT_S32_LE 10
#define SND_PCM_FORMAT_FLOAT_LE 14
#define VELGOR_CONVERTIBLE_FORMAT SND_PCM_FORMAT_S16_LE

/* ------------------------------------------------------------------------ */
/* Records exchanged with the driver                                         */
/* ------------------------------------------------------------------------ */

#define VELGOR_CHECK_LAYOUT(type, size) \
  VELGOR_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")
#define VELGOR_CHECK_OFFSET(type, field, off) \
  VELGOR_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must be at " #off)

/* Parameter area of the block-shaped requests: five signed words. */
typedef struct request_block {
  int32_t target;     /* card (85, 96) or stream_id (other block requests) */
  int32_t value;      /* timeout (85, 115) or direction (96) */
  int32_t device;     /* PCM instance (96) */
  int32_t byte_count; /* bytes to move (98, 99) */
  int32_t result;     /* written by the driver */
} request_block;
VELGOR_CHECK_LAYOUT(request_block, 20);
VELGOR_CHECK_OFFSET(request_block, value, 4);
VELGOR_CHECK_OFFSET(request_block, device, 8);
VELGOR_CHECK_OFFSET(request_block, byte_count, 12);
VELGOR_CHECK_OFFSET(request_block, result, 16);

#define SND_CTL_ELEM_ID_NAME_MAXLEN 44

/* Identifier of a mixer control. */
typedef struct snd_ctl_elem_id {
  uint32_t numid;
  int32_t iface;
  uint32_t device;
  uint32_t subdevice;
  char name[SND_CTL_ELEM_ID_NAME_MAXLEN]; /* zero-terminated */
  uint32_t index;                         /* control index */
} snd_ctl_elem_id;
VELGOR_CHECK_LAYOUT(snd_ctl_elem_id, 64);
VELGOR_CHECK_OFFSET(snd_ctl_elem_id, name, 16);
VELGOR_CHECK_OFFSET(snd_ctl_elem_id, index, 60);

/* Element info; the value part is a union in the driver's layout. */
typedef struct snd_ctl_elem_info {
  snd_ctl_elem_id id;
  int32_t type;   /* SND_CTL_ELEM_TYPE_* */
  uint32_t access;
  uint32_t count; /* number of values */
  int32_t owner;
  union {
    struct {
      int32_t min;
      int32_t max;
      int32_t step;
    } integer;
    struct {
      int64_t min;
      int64_t max;
      int64_t step;
    } integer64;
    struct {
      uint32_t items; /* number of items */
      uint32_t item;  /* in: item asked for */
      char name[64];  /* out: that item's name */
    } enumerated;
    unsigned char reserved[128];
  } value;
  unsigned char reserved[64];
} snd_ctl_elem_info;
VELGOR_CHECK_LAYOUT(snd_ctl_elem_info, 272);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, type, 64);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, count, 72);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.integer.min, 80);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.integer.max, 84);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.integer64.min, 80);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.integer64.max, 88);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.enumerated.items, 80);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.enumerated.item, 84);
VELGOR_CHECK_OFFSET(snd_ctl_elem_info, value.enumerated.name, 88);

#define SND_CTL_ELEM_VALUE_INTEGERS 128
#define SND_CTL_ELEM_VALUE_INTEGER64S 64
#define SND_CTL_ELEM_VALUE_BYTES 512

/* Element value: 32-bit values for types 1 to 3, 64-bit ones for type 6. */
typedef struct snd_ctl_elem_value {
  snd_ctl_elem_id id;
  uint32_t indirect;
  union {
    int32_t integer[SND_CTL_ELEM_VALUE_INTEGERS];
    int64_t integer64[SND_CTL_ELEM_VALUE_INTEGER64S];
    unsigned char bytes[SND_CTL_ELEM_VALUE_BYTES];
  } value;
  unsigned char reserved[128];
}
#if defined(__GNUC__)
__attribute__((packed, aligned(4)))
#endif
snd_ctl_elem_value;
VELGOR_CHECK_LAYOUT(snd_ctl_elem_value, 708);
VELGOR_CHECK_OFFSET(snd_ctl_elem_value, value.integer, 68);
VELGOR_CHECK_OFFSET(snd_ctl_elem_value, value.integer64, 68);

/* Value index i of a boolean, integer or enumerated control, and of a 64-bit
 * one. The record is packed, so values are copied out, never referenced. */
static inline int32_t velgor_value32_at(const snd_ctl_elem_value *value, uint32_t i) {
  int32_t v;
  memcpy(&v, value->value.bytes + 4 * i, sizeof v);
  return v;
}
static inline int64_t velgor_value64_at(const snd_ctl_elem_value *value, uint32_t i) {
  int64_t v;
  memcpy(&v, value->value.bytes + 8 * i, sizeof v);
  return v;
}

/* Card information. */
typedef struct snd_ctl_card_info {
  int32_t card;
  int32_t pad;
  char id[16];
  char driver[16]; /* chip driver's name: picks the chip family */
  char name[32];
  char longname[80];
  unsigned char reserved_[16];
  char mixername[80];
  char components[128];
} snd_ctl_card_info;
VELGOR_CHECK_LAYOUT(snd_ctl_card_info, 376);
VELGOR_CHECK_OFFSET(snd_ctl_card_info, driver, 24);
VELGOR_CHECK_OFFSET(snd_ctl_card_info, name, 40);
VELGOR_CHECK_OFFSET(snd_ctl_card_info, longname, 72);
VELGOR_CHECK_OFFSET(snd_ctl_card_info, mixername, 168);

/* What one direction of a PCM instance can do. */
typedef struct pcm_stream_caps {
  uint32_t substreams;   /* streams that may be open at once */
  uint32_t min_channels;
  uint32_t max_channels; /* the one word the library reads */
  uint32_t rate_min;
  uint32_t rate_max;
  uint32_t formats[2];   /* bit k%32 of word k/32: format code k */
  uint32_t buffer_bytes_max;
} pcm_stream_caps;
VELGOR_CHECK_LAYOUT(pcm_stream_caps, 32);
VELGOR_CHECK_OFFSET(pcm_stream_caps, max_channels, 8);

typedef struct pcm_instance_caps {
  uint32_t card;
  uint32_t device;
  char name[64];
  pcm_stream_caps playback;
  pcm_stream_caps capture;
} pcm_instance_caps;
VELGOR_CHECK_LAYOUT(pcm_instance_caps, 136);
VELGOR_CHECK_OFFSET(pcm_instance_caps, name, 8);
VELGOR_CHECK_OFFSET(pcm_instance_caps, playback, 72);
VELGOR_CHECK_OFFSET(pcm_instance_caps, capture, 104);

/* Software parameters (frames unless noted). */
typedef struct snd_pcm_sw_params {
  int32_t tstamp_mode;
  uint32_t period_step;
  uint32_t sleep_min;
  uint32_t avail_min;
  uint32_t xfer_align;
  uint32_t start_threshold;
  uint32_t stop_threshold;
  uint32_t silence_threshold;
  uint32_t silence_size;
  uint32_t boundary;
  unsigned char reserved[64];
} snd_pcm_sw_params;
VELGOR_CHECK_LAYOUT(snd_pcm_sw_params, 104);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, avail_min, 12);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, xfer_align, 16);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, start_threshold, 20);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, stop_threshold, 24);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, silence_threshold, 28);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, silence_size, 32);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, boundary, 36);
VELGOR_CHECK_OFFSET(snd_pcm_sw_params, reserved, 40);

/* A time stamp as the driver keeps it: seconds and nanoseconds, 32-bit each. */
typedef struct velgor_timespec {
  int32_t tv_sec;
  int32_t tv_nsec;
} velgor_timespec;

/* Stream status; the library reads only `state`. */
typedef struct snd_pcm_status {
  int32_t state;
  velgor_timespec trigger_tstamp;
  velgor_timespec tstamp;
  uint32_t appl_ptr; /* frames the application has moved */
  uint32_t hw_ptr;   /* frames the device has moved */
  int32_t delay;     /* frames until a frame written now is heard */
  uint32_t avail;    /* frames that can be moved now */
  uint32_t avail_max;
  uint32_t overrange;
  int32_t suspended_state;
  unsigned char reserved[60];
} snd_pcm_status;
VELGOR_CHECK_LAYOUT(snd_pcm_status, 108);
VELGOR_CHECK_OFFSET(snd_pcm_status, trigger_tstamp, 4);
VELGOR_CHECK_OFFSET(snd_pcm_status, appl_ptr, 20);
VELGOR_CHECK_OFFSET(snd_pcm_status, avail, 32);

/* A range of still-possible values of one hardware parameter. */
#define SND_INTERVAL_OPENMIN 0x1u
#define SND_INTERVAL_OPENMAX 0x2u
#define SND_INTERVAL_INTEGER 0x4u
#define SND_INTERVAL_EMPTY 0x8u

typedef struct snd_interval {
  uint32_t min;
  uint32_t max;
  uint32_t flags; /* SND_INTERVAL_* bits; bits 4 to 31 zero */
} snd_interval;
VELGOR_CHECK_LAYOUT(snd_interval, 12);
VELGOR_CHECK_OFFSET(snd_interval, flags, 8);

/* A bit set of still-possible values: value v is bit v%32 of word v/32. */
typedef struct snd_mask {
  uint32_t bits[8];
} snd_mask;
VELGOR_CHECK_LAYOUT(snd_mask, 32);

typedef struct snd_pcm_hw_params {
  uint32_t flags;
  snd_mask masks[4];        /* parameters 0..3 */
  snd_mask mres[5];
  snd_interval intervals[12]; /* parameters 8..19 */
  snd_interval ires[9];
  uint32_t rmask; /* bit k: parameter k to refine */
  uint32_t cmask; /* bit k: parameter k changed */
  uint32_t info;
  uint32_t msbits;
  uint32_t rate_num;
  uint32_t rate_den;
  uint32_t fifo_size;
  unsigned char reserved[64];
} snd_pcm_hw_params;
VELGOR_CHECK_LAYOUT(snd_pcm_hw_params, 636);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, masks, 4);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, mres, 132);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, intervals, 292);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, ires, 436);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, rmask, 544);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, cmask, 548);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, info, 552);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, msbits, 556);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, rate_num, 560);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, rate_den, 564);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, fifo_size, 568);
VELGOR_CHECK_OFFSET(snd_pcm_hw_params, reserved, 572);

/* ------------------------------------------------------------------------ */
/* Functions (ordinal in brackets)                                           */
/* ------------------------------------------------------------------------ */
/*
 * Conventions of every function below:
 *  - Results are 0 or a count on success, a negative code on failure: the
 *    library's ERR_* codes, or a driver result (VELGOR_E*) passed through.
 *  - ERR_REQUEST_FAILED also stands for "the driver did not answer": the
 *    device could not be reached, the frame was refused, or the deadline of
 *    the request passed (a wait: its timeout plus a margin).
 *  - Every function fails (ERR_REQUEST_FAILED, ERR_BAD_CARD or no list) when
 *    the library did not start; velgor_startup_result says why.
 *  - Records the caller passes stay the caller's; what the library returns by
 *    address (the control list, stream handles) is the library's, read-only.
 *  - The library starts no threads and takes no locks. A call that is not on
 *    a stream opens its own connection to the driver; calls on one stream
 *    handle must not overlap.
 */

/* ---- Start-up ---- */

/* The result of the start-up that ran when the library was loaded, and, in
 * `*reason` (when `reason` is not NULL), a static text that says what
 * happened, also on success ("started with 2 cards").
 * Returns 0 (started) or the code that refused it:
 *   ERR_DEVICE_OPEN     no driver answers at the socket (start velgor-driver);
 *   ERR_REQUEST_FAILED  the driver did not answer, or reports a version other
 *                       than REQUIRED_DRIVER_VERSION;
 *   ERR_BAD_CARD        a card has no controls;
 *   ERR_NO_MEMORY       a card's control list did not fit in memory.
 * A program calls this first and ends with a message when it is not 0. */
VELGOR_API int32_t velgor_startup_result(const char **reason);

/* ---- Cards and PCM instances ---- */

/* The number of cards the library serves, 0 to MAX_CARDS (card numbers 0 to
 * count - 1), as found at start-up. Negative when there is none to use:
 * ERR_REQUEST_FAILED (not started, or the driver did not tell the count) or
 * the driver's own negative count. */
VELGOR_API int32_t velgor_get_cards(void);                                       /* 14 */

/* The driver's version, asked anew (REQUIRED_DRIVER_VERSION once started).
 * ERR_REQUEST_FAILED: not started, or no answer. */
VELGOR_API int32_t velgor_get_version(void);                                     /* 11 */

/* Fills `info` with the card's names and chip driver. Returns 0, or
 *   ERR_BAD_CARD        no such card;
 *   ERR_BAD_ARGUMENT    `info` is NULL;
 *   ERR_REQUEST_FAILED  no answer (`info` is left as it was). */
VELGOR_API int32_t velgor_get_card_info(int32_t card, snd_ctl_card_info *info);  /* 10 */

/* The number of PCM instances (devices) of the card, or ERR_BAD_CARD,
 * ERR_REQUEST_FAILED (also for a count of more instances than one caps
 * request carries), or the driver's VELGOR_ENODEV. */
VELGOR_API int32_t velgor_get_pcm_instances(int32_t card);                       /* 6 */

/* Fills `caps`, which must have room for velgor_get_pcm_instances(card)
 * records (the count is asked again on the same connection), with each
 * instance's playback and capture capabilities. Returns 0, or ERR_BAD_CARD,
 * ERR_BAD_ARGUMENT (`caps` NULL) or ERR_REQUEST_FAILED. */
VELGOR_API int32_t velgor_pcm_get_caps(int32_t card, pcm_instance_caps *caps);   /* 7 */

/* In the `count` records of `caps`: the first instance whose `direction`
 * (SND_PCM_STREAM_PLAYBACK or SND_PCM_STREAM_CAPTURE) takes at least
 * `channels` channels. Returns its index, or ERR_BAD_ARGUMENT (none, `caps`
 * NULL, `count` below 1, another direction) or ERR_REQUEST_FAILED (not
 * started). Sends no request. */
VELGOR_API int32_t velgor_pcm_find_pcm_for_chan(const pcm_instance_caps *caps, int32_t count,
                                                int32_t direction, int32_t channels); /* 8 */

/* In the `count` records of `caps`: the most channels any instance takes in
 * `direction` (0 when none takes any). Errors as velgor_pcm_find_pcm_for_chan.
 * Sends no request. */
VELGOR_API int32_t velgor_pcm_find_max_chan(const pcm_instance_caps *caps, int32_t count,
                                            int32_t direction);                  /* 12 */

/* Names the PCM instance to the driver. Streams name their instance when they
 * open, so this has no lasting effect. Returns 0 (whatever the driver
 * answered), ERR_BAD_ARGUMENT (`instance` negative) or ERR_REQUEST_FAILED. */
VELGOR_API int32_t velgor_pcm_set_pcm(int32_t instance);                         /* 9 */

/* The most playback channels velgor_pcm_open can feed on the card: 6 on the
 * EMU10K1 and Audigy families, 8 on the Audigy 2, 4 on the YMF7xx family,
 * else the most any instance takes. Returns that, or ERR_BAD_CARD (no such
 * card, or no instances), ERR_NO_MEMORY or ERR_REQUEST_FAILED. */
VELGOR_API int32_t velgor_get_max_channels(int32_t card);                        /* 34 */

/* The card's chip family (VELGOR_FAMILY_OTHER when its chip driver is not
 * one the library knows), or the negative result of velgor_get_card_info. The
 * family decides how velgor_pcm_open picks instances and routes channels. */
VELGOR_API int32_t velgor_get_chip_family(int32_t card);

/* Chip families, by the chip driver's name (snd_ctl_card_info.driver). */
#define VELGOR_FAMILY_OTHER 0
#define VELGOR_FAMILY_EMU10K1 1  /* "EMU10K1" */
#define VELGOR_FAMILY_AUDIGY 2   /* "Audigy" */
#define VELGOR_FAMILY_AUDIGY2 3  /* "Audigy2" */
#define VELGOR_FAMILY_CMI8738 4  /* "CMI8738", "CMI8738-MC4", "CMI8738-MC6" */
#define VELGOR_FAMILY_CMI8338 5  /* "CMI8338" */
#define VELGOR_FAMILY_CMIPCI 6   /* "CMIPCI" */
#define VELGOR_FAMILY_YMF724 7   /* "YMF724" */
#define VELGOR_FAMILY_YMF724F 8  /* "YMF724F" */
#define VELGOR_FAMILY_YMF740 9   /* "YMF740" */
#define VELGOR_FAMILY_YMF740C 10 /* "YMF740C" */
#define VELGOR_FAMILY_YMF744 11  /* "YMF744" */
#define VELGOR_FAMILY_YMF754 12  /* "YMF754" */

/* ---- Mixer controls ----
 * A control is named by its identifier (`id`, snd_ctl_elem_id.numid, 1 to
 * 65535) or by its name and control index (0 unless several controls share
 * the name). A value index picks one value of a control: 0 left, 1 right. */

/* The number of controls of the card, found at start-up, or ERR_BAD_CARD. */
VELGOR_API int32_t velgor_mixer_get_ctls_number(int32_t card);                   /* 1 */

/* The card's control list: velgor_mixer_get_ctls_number(card) records,
 * valid while the library is loaded; NULL for no such card. The library's:
 * neither change nor free it. */
VELGOR_API const snd_ctl_elem_id *velgor_mixer_get_ctl_list(int32_t card);       /* 2 */

/* Fills `info` with the control's type, value count, range and access.
 * Returns 0 also when nothing was filled: for an identifier that is not in
 * the card's list (no request is sent) and when the request failed (`info`
 * is left as it was). To tell, zero the record first: its `type` stays
 * SND_CTL_ELEM_TYPE_NONE. ERR_BAD_CARD: no such card; ERR_BAD_ARGUMENT:
 * `info` NULL. */
VELGOR_API int32_t velgor_mixer_get_ctl_info(int32_t card, int32_t id,
                                             snd_ctl_elem_info *info);           /* 3 */

/* Fills `value` with the control's values; results as
 * velgor_mixer_get_ctl_info (what was not filled stays as it was). */
VELGOR_API int32_t velgor_mixer_get_ctl_val(int32_t card, int32_t id,
                                            snd_ctl_elem_value *value);          /* 4 */

/* Sends `value` as the control's new values (the driver refuses what it does
 * not know). Returns 0 whatever became of the request; ERR_BAD_CARD, or
 * ERR_BAD_ARGUMENT (`value` NULL, `id` outside 1..65535). The value functions
 * below check value and index first. */
VELGOR_API int32_t velgor_mixer_put_ctl_val(int32_t card, int32_t id,
                                            snd_ctl_elem_value *value);          /* 5 */

/* Blocks until a control of the card changes or `timeout` milliseconds pass
 * (0: only look; VELGOR_WAIT_FOREVER or any negative: no end). A change made
 * while this process was not waiting is not lost: the next wait reports it at
 * once. Returns the number of changes since this process's last wait (1 or
 * more, at most 32767), or
 *   VELGOR_ETIMEDOUT    no change within the timeout;
 *   ERR_BAD_CARD        no such card;
 *   VELGOR_ENODEV       the driver has no such card;
 *   ERR_REQUEST_FAILED  no answer. */
VELGOR_API int32_t velgor_mixer_wait(int32_t card, int32_t timeout);             /* 13 */

/* Sets value `value_index` of the control to `value`, leaving its other
 * values: reads its info and values and writes them back (three requests).
 * Returns 0 once written (the write's answer is not checked), or
 *   ERR_BAD_VALUE           `id` 0, no memory, `value_index` outside the
 *                           control's values, or `value` outside its range:
 *                           min..max for boolean and integer controls,
 *                           0..items-1 for enumerated ones, the 64-bit range
 *                           for integer64 ones;
 *   ERR_CONTROL_UNREADABLE  the control's records could not be read.
 * Controls of other types (bytes, IEC958) are written back unchanged. */
VELGOR_API int32_t velgor_mixer_put_value(int32_t card, int32_t id, int32_t value,
                                          int32_t value_index);                  /* 23 */

/* Value `value_index` of the control (the low 32 bits of an integer64 one).
 * 0 when the control cannot be read, `value_index` is outside its values, or
 * its type has no such values; ERR_BAD_VALUE for `id` 0 or no memory. A
 * control whose range holds -1 reads like ERR_BAD_VALUE there: use
 * velgor_mixer_get_ctl_val for such controls. */
VELGOR_API int32_t velgor_mixer_get_value(int32_t card, int32_t id,
                                          int32_t value_index);                  /* 24 */

/* velgor_mixer_put_value on the control named `name` with `control_index`;
 * ERR_BAD_ARGUMENT when there is no such control. */
VELGOR_API int32_t velgor_mixer_put_value_by_name(int32_t card, const char *name, int32_t value,
                                                  int32_t value_index,
                                                  int32_t control_index);        /* 25 */

/* velgor_mixer_get_value on the control named `name` with `control_index`;
 * ERR_BAD_ARGUMENT when there is no such control. */
VELGOR_API int32_t velgor_mixer_get_value_by_name(int32_t card, const char *name,
                                                  int32_t value_index,
                                                  int32_t control_index);        /* 26 */

/* The identifier of the control named `name` (exact, case-sensitive) with
 * `control_index`, from the list found at start-up; sends no request.
 * ERR_BAD_CARD: no such card; ERR_BAD_ARGUMENT: `name` NULL; ERR_NOT_FOUND:
 * no such control. */
VELGOR_API int32_t velgor_get_id_by_name(int32_t card, const char *name,
                                         int32_t control_index);                 /* 31 */

/* Stores the control's range at `min` and `max` (either may be NULL):
 * min..max for boolean and integer controls; 0 and the number of items (not
 * the largest item number) for enumerated ones; the low 32 bits for
 * integer64 ones. Returns 0, also when nothing was stored (the control could
 * not be read, or its type has no range); ERR_BAD_VALUE for `id` 0 or no
 * memory. */
VELGOR_API int32_t velgor_mixer_get_min_max(int32_t card, int32_t id, int32_t *min,
                                            int32_t *max);                       /* 32 */

/* Stores the control's number of values at `count` (1 mono, 2 stereo).
 * Returns 0, also when nothing was stored (the control could not be read);
 * ERR_BAD_VALUE for `id` 0 or no memory. */
VELGOR_API int32_t velgor_mixer_get_count_of_values(int32_t card, int32_t id,
                                                    int32_t *count);             /* 35 */

/* ---- Sample formats ---- */

/* Bytes that `samples` samples of `format` (SND_PCM_FORMAT_*) take: for a
 * frame, pass the channel count. VELGOR_EINVAL for an unknown or unsupported
 * format, or an odd count of a 4-bit format. Sends no request. */
VELGOR_API int32_t velgor_pcm_format_size(uint32_t format, uint32_t samples);    /* 33 */

/* ---- PCM streams ----
 * A handle stands for one to three driver streams; the record is the
 * library's, callers only pass its address. States (SND_PCM_STATE_*):
 * velgor_pcm_open leaves the stream configured (SETUP); velgor_pcm_prepare
 * makes it PREPARED; its first frames or velgor_pcm_start make it RUNNING; an
 * underrun (playback) or overrun (capture) makes it XRUN, left again by
 * velgor_pcm_prepare. */
typedef struct velgor_pcm velgor_pcm;

/* The most channels a stream takes: the most a card's device can have (the
 * driver refuses card descriptions with more), so wider frames could go out
 * on no device. */
#define VELGOR_MAX_CHANNELS 32

/* Opens a stream on `card` for `direction` (SND_PCM_STREAM_PLAYBACK or
 * SND_PCM_STREAM_CAPTURE) with `channels` (1 to VELGOR_MAX_CHANNELS)
 * channels of `format` at `rate` Hz, and stores its handle at `*pcm` (NULL
 * first). `device` is the PCM instance on the EMU10K1 and Audigy families;
 * elsewhere the library picks one by channel count. `reserved` is not used.
 * The parameters are negotiated with the device: when it cannot take the
 * rate or channel count, the library converts (signed 16-bit samples only,
 * VELGOR_CONVERTIBLE_FORMAT) and prints one line saying so.
 * On the EMU10K1, Audigy and YMF7xx families the caller's channels go out
 * in stereo pairs over the card's streams, with the chip's mixer routing set
 * for them: 1 or 2 channels on one stream; 3 on one stereo stream, which
 * carries channels 1 and 2; 4, 5, and 7 or more on a front and a rear stream
 * (channels 1 to 4); 6 on front, rear and center/LFE streams. Channels
 * without a stream are dropped. Other families open the first instance
 * that takes `channels` channels.
 * Returns 0, or
 *   ERR_BAD_ARGUMENT    `pcm` NULL, another direction, `channels` outside
 *                       1..VELGOR_MAX_CHANNELS, `rate` not positive;
 *   ERR_BAD_CARD        no such card, no instance with enough channels, or
 *                       (YMF7xx) no "Rear" instance for 4 or more channels;
 *   ERR_STREAM_REFUSED  the driver refused the open (every substream of the
 *                       instance is open), or, on a card outside the
 *                       EMU10K1, Audigy and YMF7xx families, the stream could
 *                       not be set up;
 *   ERR_BAD_STREAM      (EMU10K1, Audigy, YMF7xx) the parameters could not
 *                       be agreed with the device;
 *   ERR_NO_MEMORY;
 *   ERR_REQUEST_FAILED  not started, or no answer.
 * A negative result can still leave a handle at `*pcm` (an attached stream
 * or the routing failed): close it with velgor_pcm_close. */
VELGOR_API int32_t velgor_pcm_open(int32_t card, int32_t direction, int32_t device,
                                   int32_t reserved, int32_t rate, int32_t channels,
                                   uint32_t format, velgor_pcm **pcm);           /* 15 */

/* The PCM instance that velgor_pcm_open with these arguments opens its
 * (front) stream on, or the negative result that open would give for want of
 * one. A program that records in the device's own layout reads that
 * instance's capabilities with velgor_pcm_get_caps. */
VELGOR_API int32_t velgor_pcm_open_instance(int32_t card, int32_t direction, int32_t device,
                                            int32_t channels);

/* Closes the stream (and its attached ones) and frees the handle, which must
 * not be used again, whatever the result: 0, or ERR_REQUEST_FAILED when the
 * close request got no answer (the connection is closed all the same, and the
 * driver drops the stream with it). A NULL `pcm` is nothing to close: 0.
 * A converting playback stream that was not dropped first hands the device
 * the last frames its conversion still holds and waits for the stream to
 * play them (at most 2 s), so that the caller's last frames are heard. */
VELGOR_API int32_t velgor_pcm_close(velgor_pcm *pcm);                            /* 16 */

/* Writes up to `bytes` bytes of whole frames, in the layout the stream was
 * opened with. A handle whose channels are spread over stereo streams
 * (velgor_pcm_open) sends each stream its pair of every frame; a
 * three-channel handle on the EMU10K1, Audigy and YMF7xx families sends
 * channels 1 and 2 and drops the third, where handing the caller's
 * three-sample frames to its two-channel stream as they are would mis-frame
 * every sample after the first frame. Returns the bytes taken (a converting
 * stream counts the caller's bytes, never the device's), or
 *   VELGOR_EAGAIN       the device buffer is full: nothing taken;
 *   VELGOR_EPIPE        underrun (XRUN): velgor_pcm_prepare, then go on;
 *   VELGOR_EBADFD       the stream is not prepared or running;
 *   VELGOR_EINVAL       less than one frame, a byte count that is not whole
 *                       device frames, or a capture stream;
 *   ERR_BAD_STREAM      `pcm` NULL;
 *   ERR_NO_MEMORY       `data` NULL, `bytes` not positive, or no room for the
 *                       multichannel split;
 *   ERR_CONVERSION      the rate or channel conversion failed;
 *   ERR_REQUEST_FAILED  no answer.
 * A partial write: a result short of `bytes`, or 0 or VELGOR_EAGAIN, means
 * the device buffer is full. Do not write again at once: that moves only the
 * few frames played meanwhile, at a request each. Wait for room, then write
 * the rest, advanced by what was taken: velgor_pcm_wait ends when a period
 * (the stream's avail_min) is free; to wake less often, sleep until enough
 * has played (velgor_pcm_status: `delay` frames queued, `avail` free) and
 * offer about `avail` frames. A multichannel handle paces itself: its write
 * waits for room and returns the frames every one of its streams took. */
VELGOR_API int32_t velgor_pcm_write(velgor_pcm *pcm, const void *data, int32_t bytes); /* 17 */

/* Stream operations, each sent to the front stream and then to the attached
 * ones, stopping at the first failure: prepare (to PREPARED, also out of
 * XRUN), resume (out of PAUSED), pause (RUNNING to PAUSED), start (PREPARED to
 * RUNNING), drop (stop at once, what is buffered is dropped). Return 0, the
 * driver's result (VELGOR_EBADFD: not in a state that allows it; VELGOR_EBADF:
 * the driver has no such stream), ERR_BAD_STREAM (`pcm` NULL) or
 * ERR_REQUEST_FAILED. */
VELGOR_API int32_t velgor_pcm_prepare(velgor_pcm *pcm);                          /* 18 */
VELGOR_API int32_t velgor_pcm_resume(velgor_pcm *pcm);                           /* 19 */

/* Fills `status` with the front stream's state, positions, delay and
 * available frames. Returns 0, ERR_BAD_STREAM (`pcm` or `status` NULL), the
 * driver's result, or ERR_REQUEST_FAILED. On a converting playback stream
 * with at most a period left to play, or with at most a period in its
 * buffer and nothing written since the previous status, it also hands the
 * device the frames the conversion still holds for the caller's last ones,
 * so that a player that waits for the end before closing hears them while
 * the device still plays; frames written later carry on from there, and the
 * close sends none of them again. */
VELGOR_API int32_t velgor_pcm_status(velgor_pcm *pcm, snd_pcm_status *status);   /* 20 */

/* The front stream's state (SND_PCM_STATE_*), or ERR_BAD_STREAM when its
 * status cannot be read. */
VELGOR_API int32_t velgor_pcm_state(velgor_pcm *pcm);                            /* 21 */

/* Blocks until the stream has avail_min frames free (playback) or ready
 * (capture), or `timeout` milliseconds pass (0: only look;
 * VELGOR_WAIT_FOREVER or any negative: no end). The calling thread waits at
 * real-time priority when the system allows it, and gets its own back.
 * Returns 0 (ready), or
 *   VELGOR_ETIMEDOUT    not ready within the timeout (also while paused);
 *   VELGOR_EPIPE        XRUN: prepare it;
 *   VELGOR_EBADFD       not prepared;
 *   VELGOR_EBADF        the driver closed the stream (velgor_close_all_pcms);
 *   ERR_BAD_STREAM      `pcm` NULL;
 *   ERR_REQUEST_FAILED  no answer.
 * A multichannel handle returns 0 at once: its write paces itself. */
VELGOR_API int32_t velgor_pcm_wait(velgor_pcm *pcm, int32_t timeout);            /* 22 */

/* Reads up to `bytes` bytes of whole frames, in the device's layout (no
 * conversion: open with the device's rate and channels, see
 * velgor_pcm_open_instance); the first read starts a prepared stream.
 * Returns the bytes read, or
 *   VELGOR_EAGAIN       nothing captured yet: velgor_pcm_wait, then read;
 *   VELGOR_EPIPE        overrun (XRUN): velgor_pcm_prepare and read on;
 *   VELGOR_EBADFD       not prepared or running;
 *   VELGOR_EINVAL       not whole frames, or a playback stream;
 *   ERR_BAD_STREAM      `pcm` or `buffer` NULL, `bytes` not positive;
 *   ERR_REQUEST_FAILED  no answer. */
VELGOR_API int32_t velgor_pcm_read(velgor_pcm *pcm, void *buffer, int32_t bytes); /* 27 */
VELGOR_API int32_t velgor_pcm_pause(velgor_pcm *pcm);                            /* 28 */
VELGOR_API int32_t velgor_pcm_start(velgor_pcm *pcm);                            /* 29 */
VELGOR_API int32_t velgor_pcm_drop(velgor_pcm *pcm);                             /* 30 */

/* Asks the driver to close every stream this process has open, on any
 * connection; its waits end with VELGOR_EBADF. The handles stay allocated:
 * close them with velgor_pcm_close. `argument` is sent as it is. Returns 0 or
 * ERR_REQUEST_FAILED. */
VELGOR_API int32_t velgor_close_all_pcms(int32_t argument);                      /* 100 */

#ifdef __cplusplus
}
#endif

#endif /* VELGOR_H */
