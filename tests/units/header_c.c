/* The public header compiled as C: its layout assertions hold there too, and
 * the sizes and offsets C sees are handed to the C++ test that compares them. */
#include "velgor.h"

size_t velgor_c_layout(int which) {
  switch (which) {
    case 0: return sizeof(snd_ctl_elem_value);
    case 1: return offsetof(snd_ctl_elem_value, value.integer64);
    case 2: return sizeof(snd_ctl_elem_info);
    case 3: return offsetof(snd_ctl_elem_info, value.integer64.max);
    case 4: return sizeof(snd_pcm_hw_params);
    case 5: return offsetof(snd_pcm_hw_params, intervals);
    case 6: return sizeof(pcm_instance_caps);
    case 7: return sizeof(snd_pcm_status);
    default: return 0;
  }
}
