// SPDX-License-Identifier: MIT
/* av_ptr: owners of libavcodec objects, for the library and its tests and tools. libavcodec frees
 * through a pointer to the pointer (avcodec_free_context(&c)); these functions pass theirs, so the
 * objects can be held in a c_ptr like any other C object. Header only. */
#ifndef RAOP_AV_PTR_H
#define RAOP_AV_PTR_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "c_ptr.h"

inline void av_ptr_free_codec_context(AVCodecContext *context)
{
    avcodec_free_context(&context);
}
inline void av_ptr_free_packet(AVPacket *packet)
{
    av_packet_free(&packet);
}
inline void av_ptr_free_frame(AVFrame *frame)
{
    av_frame_free(&frame);
}
inline void av_ptr_unref_buffer(AVBufferRef *buffer)
{
    av_buffer_unref(&buffer);
}

using codec_context_ptr = c_ptr<AVCodecContext, av_ptr_free_codec_context>;
using av_packet_ptr = c_ptr<AVPacket, av_ptr_free_packet>;
using av_frame_ptr = c_ptr<AVFrame, av_ptr_free_frame>;
using av_buffer_ptr = c_ptr<AVBufferRef, av_ptr_unref_buffer>;

#endif
