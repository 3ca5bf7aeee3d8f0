/*
 * velgor.h - the public interface of the audio API library VELGOR.
 *
 * Every operation becomes one or more requests to the audio driver behind the
 * device "ALSA32$". The records below cross to the driver byte for byte in the
 * little-endian layouts given here (not the host's <sound/asound.h>), so each
 * one carries static assertions on its size and on the offsets callers rely on.
 *
 * Usable from C (C11) and C++.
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

/* Start-up. Linux cannot refuse a load from a constructor, so a failed
 * start-up leaves the library refused instead: every function then fails.
 * Programs call this first; 0 means started, a negative code refused, and
 * `reason` (if given) receives a static text saying why. */
VELGOR_API int32_t velgor_startup_result(const char **reason);

/* Cards and PCM instances. */
VELGOR_API int32_t velgor_get_cards(void);                                       /* 14 */
VELGOR_API int32_t velgor_get_version(void);                                     /* 11 */
VELGOR_API int32_t velgor_get_card_info(int32_t card, snd_ctl_card_info *info);  /* 10 */
VELGOR_API int32_t velgor_get_pcm_instances(int32_t card);                       /* 6 */
VELGOR_API int32_t velgor_pcm_get_caps(int32_t card, pcm_instance_caps *caps);   /* 7 */
VELGOR_API int32_t velgor_pcm_find_pcm_for_chan(const pcm_instance_caps *caps, int32_t count,
                                                int32_t direction, int32_t channels); /* 8 */
VELGOR_API int32_t velgor_pcm_find_max_chan(const pcm_instance_caps *caps, int32_t count,
                                            int32_t direction);                  /* 12 */
VELGOR_API int32_t velgor_pcm_set_pcm(int32_t instance);                         /* 9 */
VELGOR_API int32_t velgor_get_max_channels(int32_t card);                        /* 34 */
/* The card's chip family (0 when its chip driver is not one the library
 * knows), or the negative result of velgor_get_card_info. The family decides
 * how velgor_pcm_open picks instances and routes channels. */
VELGOR_API int32_t velgor_get_chip_family(int32_t card);

/* Mixer controls. */
VELGOR_API int32_t velgor_mixer_get_ctls_number(int32_t card);                   /* 1 */
VELGOR_API const snd_ctl_elem_id *velgor_mixer_get_ctl_list(int32_t card);       /* 2 */
VELGOR_API int32_t velgor_mixer_get_ctl_info(int32_t card, int32_t id,
                                             snd_ctl_elem_info *info);           /* 3 */
VELGOR_API int32_t velgor_mixer_get_ctl_val(int32_t card, int32_t id,
                                            snd_ctl_elem_value *value);          /* 4 */
VELGOR_API int32_t velgor_mixer_put_ctl_val(int32_t card, int32_t id,
                                            snd_ctl_elem_value *value);          /* 5 */
VELGOR_API int32_t velgor_mixer_wait(int32_t card, int32_t timeout);             /* 13 */
VELGOR_API int32_t velgor_mixer_put_value(int32_t card, int32_t id, int32_t value,
                                          int32_t value_index);                  /* 23 */
VELGOR_API int32_t velgor_mixer_get_value(int32_t card, int32_t id,
                                          int32_t value_index);                  /* 24 */
VELGOR_API int32_t velgor_mixer_put_value_by_name(int32_t card, const char *name, int32_t value,
                                                  int32_t value_index,
                                                  int32_t control_index);        /* 25 */
VELGOR_API int32_t velgor_mixer_get_value_by_name(int32_t card, const char *name,
                                                  int32_t value_index,
                                                  int32_t control_index);        /* 26 */
VELGOR_API int32_t velgor_get_id_by_name(int32_t card, const char *name,
                                         int32_t control_index);                 /* 31 */
VELGOR_API int32_t velgor_mixer_get_min_max(int32_t card, int32_t id, int32_t *min,
                                            int32_t *max);                       /* 32 */
VELGOR_API int32_t velgor_mixer_get_count_of_values(int32_t card, int32_t id,
                                                    int32_t *count);             /* 35 */

/* Sample formats. */
VELGOR_API int32_t velgor_pcm_format_size(uint32_t format, uint32_t samples);    /* 33 */

/* PCM streams. A handle stands for one to three driver streams; the record
 * is the library's, callers only pass its address. */
typedef struct velgor_pcm velgor_pcm;

/* direction 0 playback, 1 capture; `device` is the PCM instance on the
 * EMU10K1 and Audigy families; `reserved` is not used. Stores the handle at
 * `pcm`. A negative result can still leave a handle there (an attached
 * stream or the routing failed): close it with velgor_pcm_close. */
VELGOR_API int32_t velgor_pcm_open(int32_t card, int32_t direction, int32_t device,
                                   int32_t reserved, int32_t rate, int32_t channels,
                                   uint32_t format, velgor_pcm **pcm);           /* 15 */
/* The PCM instance that velgor_pcm_open with these arguments opens its
 * (front) stream on, or the negative result that open would give for want of
 * one. A program that records in the device's own layout reads that
 * instance's capabilities with velgor_pcm_get_caps. */
VELGOR_API int32_t velgor_pcm_open_instance(int32_t card, int32_t direction, int32_t device,
                                            int32_t channels);
VELGOR_API int32_t velgor_pcm_close(velgor_pcm *pcm);                            /* 16 */
/* Bytes taken (a converting stream counts the caller's bytes), or a code.
 * Playing in real time: a result short of `bytes`, 0 or VELGOR_EAGAIN means
 * the device buffer is full. Do not write again at once: that moves only the
 * few frames played meanwhile, at a request each. Wait for room, then write
 * the rest, advanced by what was taken: velgor_pcm_wait ends when a period
 * (the stream's avail_min) is free; to wake less often, sleep until enough
 * has played (velgor_pcm_status: `delay` frames queued, `avail` free) and
 * offer about `avail` frames. VELGOR_EPIPE is an underrun: prepare the
 * stream and go on. */
VELGOR_API int32_t velgor_pcm_write(velgor_pcm *pcm, const void *data, int32_t bytes); /* 17 */
VELGOR_API int32_t velgor_pcm_prepare(velgor_pcm *pcm);                          /* 18 */
VELGOR_API int32_t velgor_pcm_resume(velgor_pcm *pcm);                           /* 19 */
VELGOR_API int32_t velgor_pcm_status(velgor_pcm *pcm, snd_pcm_status *status);   /* 20 */
VELGOR_API int32_t velgor_pcm_state(velgor_pcm *pcm);                            /* 21 */
VELGOR_API int32_t velgor_pcm_wait(velgor_pcm *pcm, int32_t timeout);            /* 22 */
/* Bytes read, in the device's layout. */
VELGOR_API int32_t velgor_pcm_read(velgor_pcm *pcm, void *buffer, int32_t bytes); /* 27 */
VELGOR_API int32_t velgor_pcm_pause(velgor_pcm *pcm);                            /* 28 */
VELGOR_API int32_t velgor_pcm_start(velgor_pcm *pcm);                            /* 29 */
VELGOR_API int32_t velgor_pcm_drop(velgor_pcm *pcm);                             /* 30 */
VELGOR_API int32_t velgor_close_all_pcms(int32_t argument);                      /* 100 */

#ifdef __cplusplus
}
#endif

#endif /* VELGOR_H */
