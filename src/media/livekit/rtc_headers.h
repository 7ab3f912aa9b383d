#pragma once
// The WebRTC headers this library uses, in one place. The library was built with DCHECKs on, and
// class layouts depend on that, so every file that includes these is compiled with
// DCHECK_ALWAYS_ON (see CMakeLists.txt).
#ifndef DCHECK_ALWAYS_ON
#error "WebRTC headers must be compiled with DCHECK_ALWAYS_ON to match the library's layouts"
#endif

#include <api/audio_codecs/opus_audio_decoder_factory.h>
#include <api/audio_codecs/opus_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <api/peer_connection_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <api/scoped_refptr.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <modules/audio_device/include/test_audio_device.h>
#include <rtc_base/checks.h>
#include <rtc_base/logging.h>
#include <rtc_base/ref_counted_object.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
