/*
 * Compares struct sizes and member offsets as C++ sees them with those that velgor_c_layout()
 * reports from C, so that both languages agree on the records they share.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "velgor.h"

extern "C" size_t velgor_c_layout(int which);

TEST(PublicHeader, CAndCppSeeTheSameLayouts) {
  // The order must follow the cases of velgor_c_layout(), where the index is the only link between
  // the two.
  const size_t cpp[] = {sizeof(snd_ctl_elem_value),
                        offsetof(snd_ctl_elem_value, value.integer64),
                        sizeof(snd_ctl_elem_info),
                        offsetof(snd_ctl_elem_info, value.integer64.max),
                        sizeof(snd_pcm_hw_params),
                        offsetof(snd_pcm_hw_params, intervals),
                        sizeof(pcm_instance_caps),
                        sizeof(snd_pcm_status)};
  for (int i = 0; i < static_cast<int>(std::size(cpp)); ++i) {
    EXPECT_EQ(velgor_c_layout(i), cpp[i]) << "entry " << i;
  }
}
