# Every row that scripts/bench reports, with its reference and its target: the one place targets
# are kept. A row is either
#   a pair: `ours` and `ref` are benchmark names of one program, run in the same process with
#   interleaved repetitions; their medians (CPU time, or `value` when a counter is named) are
#   compared; or
#   a counter row: one benchmark that measures its own work and reference alternately and reports
#   them as counters (`ours`, `ref`, and `ratio` when it gives the median of its windows' ratios).
# `ours` of a pair is a regular expression whose named groups fill `ref` and `label`; `{cls}` in it
# stands for the best processor class this machine runs (the kit's index, the camera library's name).
# A pair without `classes` names its benchmarks directly. `time` picks the time compared ("cpu_time"
# unless "real_time" is named, for rows whose work is a wait on another thread or process).
# `kind` "within": ratio = ours / ref, met when at most `target`; "faster": ratio = ref / ours (or
# ours / ref for a `value` that is a rate), met when at least `target`.
# A row that cannot pair (a reference that does not exist or skips, a case that did not run) is
# reported as missing with the reason.

KIT_CLASSES = ["7", "6", "5", "4", "3", "2", "1", "0"]
LIBRARY_CLASSES = ["AVX512VBMI", "AVX512", "AVX2", "SSSE3", "Scalar"]

SIZES = "640x480|1920x1080|3840x2160"
OPENCV_COLOUR = "YUY2ToBGRA|YUY2ToBGR|YUY2ToGray|WeightedGrayC4|WeightedGrayC3"
# The kit's conversions that compute per pixel; the others move data.
PER_PIXEL_COLOUR = "YUY2ToBGRA|YUY2ToBGR|BGRAToYUY2|BGRToYUY2|WeightedGrayC4|WeightedGrayC3|StretchToGray"


def peer_target(rule, ref, peers):
    """The target of a row whose rule names `peers` (reference templates, filled like `ref`, of
    other implementations of the same conversion in the same program): the higher of the rule's
    `target` and the best peer's own ratio to the same reference in the same run, so that a row
    asks no more than the best implementation shows this machine can do. `ref` is the median of
    the row's reference, `peers` the medians of the benchmarks the templates matched (None for a
    peer that did not run). Rows without peers keep their target."""
    ratios = [p / ref for p in peers if p and ref]
    return max([rule["target"]] + ([min(ratios)] if ratios else []))


# The camera library's per-pixel conversions and the peers of each (the Bayer peers read 8-bit
# mosaics where the library reads packed 10-bit ones).
LIBRARY_PEERS = {
    "YUY2ToBGRA8": [r"libyuv::YUY2ToARGB", r"cv::cvtColor/YUV2BGRA_YUY2"],
    "YUY2ToRGB8": [r"cv::cvtColor/YUV2RGB_YUY2"],
    "Raw10ToRGB8": [r"cv::cvtColor/BayerBG2RGB"],
    "Raw10ToBGRA8": [r"cv::cvtColor/BayerBG2BGRA"],
}

PAIRS = [
    # Colour conversions (the kit).
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>[^/]+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/libyuv::[^/]+/{size}/cache",
         label="{op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>(?!(?:" + PER_PIXEL_COLOUR + r")/)[^/]+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"{op}/traffic/{size}/cache", label="{op} {size} vs bare traffic", kind="within", target=1.3),
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>" + PER_PIXEL_COLOUR + r")/zpk/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"{op}/traffic/{size}/cache", label="{op} {size} vs bare traffic", kind="within", target=1.3,
         peers=[r"{op}/(?:libyuv|cv)::[^/]+/{size}/cache"]),
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>" + OPENCV_COLOUR + r")/zpk/cpu{cls}/(?P<size>640x480|1920x1080)/cache",
         ref=r"{op}/cv::cvtColor/{size}/cache", label="{op} {size} vs OpenCV", kind="faster", target=3),
    # Bit-depth conversions (the kit).
    dict(binary="primitives_depth_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>.+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/libyuv::[^/]+/{size}/cache",
         label="{op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_depth_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>.+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/traffic/{size}/cache",
         label="{op} {size} vs bare traffic", kind="within", target=1.3),
    # Channel moves, copies and fills where libyuv has them.
    dict(binary="primitives_channel_bench", classes=KIT_CLASSES,
         ours=r"zpkiReorderChannels/(?P<op>[^/]+(/in-place)?)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv/{op}/{size}/cache", label="ReorderChannels {op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_copy_bench", classes=KIT_CLASSES,
         ours=r"zpkiCopyPlane_8u_C1/(?P<case>[^/]+/[^/]+)/cpu{cls}/(?P<size>[^/]+)/(?P<res>cache|dram)",
         ref=r"libyuv::CopyPlane/{case}/{size}/{res}", label="CopyPlane {case} {size} {res} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_fill_bench", classes=KIT_CLASSES,
         ours=r"zpkiFill_(?P<op>[^/]+)/(?P<case>[^/]+)/cpu{cls}/(?P<size>[^/]+)/(?P<res>cache|dram)",
         ref=r"libyuv::SetPlane/{case}/{size}/{res}", label="Fill {op} {case} {size} {res} vs libyuv",
         kind="within", target=1.2),
    # Mirrors.
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlip/(?P<fmt>[^/]+)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv/{fmt}/{axis}/{size}/cache", label="Flip {fmt} {axis} {size} vs libyuv", kind="within",
         target=1.2),
    # The 8-bit one-channel reversal (axes 1 and 2) of classes 5 to 7 writes its 32-byte pieces with
    # streaming stores on the aligned path at every size, and the bench's images are aligned: held
    # to the streaming traffic. The others write cached: three-channel pixels never stream, and the
    # 16-bit and 32-bit (8u C4) reversals stream only past their element floor and then by the cache
    # size the processor reports, which 640x480 never reaches and a failed query never gives.
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlip/(?P<fmt>8u_C1)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic_stream/{fmt}/{size}/cache", label="Flip {fmt} {axis} {size} vs bare traffic (streaming)",
         kind="within", target=1.3),
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlip/(?P<fmt>(?!8u_C1/)[^/]+)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic/{fmt}/{size}/cache", label="Flip {fmt} {axis} {size} vs bare traffic", kind="within",
         target=1.3),
    # The YUY2 mirror streams its aligned rows whenever the hint asks, at every size: with the
    # SDK's hint 1 it is held to the streaming traffic, with hint 0 to the cached one.
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlipYUY2_8u_C2/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"traffic_stream/YUY2/{size}/cache",
         label="FlipYUY2 {size} vs bare traffic (streaming)", kind="within", target=1.3),
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlipYUY2_8u_C2-cached/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"traffic/YUY2/{size}/cache",
         label="FlipYUY2 hint 0 {size} vs bare traffic", kind="within", target=1.3),
    # In place, each byte is read and written once, as out of place, and every store is cached.
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlipInPlace/(?P<fmt>[^/]+)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic/{fmt}/{size}/cache", label="Flip in place {fmt} {axis} {size} vs bare traffic",
         kind="within", target=1.3),
    # Transposes: the aligned case streams only where both images exceed the cache the processor
    # reports, so it is held to the cached traffic like the others.
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>[^/]+)/(?P<case>aligned|misaligned|aligned-cached)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs bare traffic", kind="within",
         target=1.3),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/8u_C1/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv::TransposePlane/8u_C1/{size}/cache", label="Transpose 8u_C1 {case} {size} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/8u_C4/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv::ARGBRotate90/8u_C4/{size}/cache", label="Transpose 8u_C4 {case} {size} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>8u_C3|16u_C1)/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"cv::transpose/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs OpenCV", kind="faster",
         target=3),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>8u_C4|16u_C4)/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"memcpy/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs memcpy", kind="within",
         target=1.3),
    # The tiles against copies that make the same loads and stores without the shuffles: what the
    # tile order itself costs. 16u C4 (the frame sizes leave no pixel outside its 4 x 4 blocks) and
    # 8u C4 at 1080p (the height, not a multiple of 16, sends aligned images to the tiles as well)
    # may add a tenth; 8u C3's widening, transposing and narrowing of 3-byte pixels may at most
    # double it. Misaligned images (one byte off) go against the same copies one byte off.
    *(dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
           ours=rf"zpkiTransposeImage/{fmt}/(?P<case>{cases})/cpu{{cls}}/(?P<size>{sizes})/cache",
           ref=copy + r"/{size}/cache", label=f"Transpose {fmt} {{case}} {{size}} vs {what}", kind="within",
           target=target)
      for fmt, cases, sizes, copy, what, target in (
          ("16u_C4", "aligned-cached", "[^/]+", "tile-order/16u_C4", "tile-order copy", 1.1),
          ("8u_C3", "aligned", "[^/]+", "tile-order/8u_C3", "tile-order copy", 2.0),
          ("8u_C4", "aligned|aligned-cached", "1920x1080", "tile-order/8u_C4", "tile-order copy", 1.1),
          *((fmt, "misaligned", "[^/]+", f"tile-order-misaligned/{fmt}", "tile-order copy one byte off",
             2.0 if fmt == "8u_C3" else 1.1) for fmt in ("16u_C1", "8u_C4", "16u_C4", "8u_C3")))),
    # In place (square): no dearer than transposing out of place and copying back.
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage-in-place/(?P<fmt>[^/]+)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"transpose\+copy/{fmt}/{size}/cache", label="Transpose in place {fmt} {size} vs transpose and copy",
         kind="within", target=1.0),
    # The same pairs where both sides are bound by the shared cache, timed call by call, alternating,
    # on the same buffers: each side's median call, read from one benchmark.
    # The reference template names the same benchmark (the class captured as `c`); both counters
    # are times in microseconds.
    *(dict(binary="primitives_transpose_bench", classes=KIT_CLASSES, ours=ours, ref=ours_ref, label=label,
           kind=kind, target=target, value="ours_us", ref_value="reference_us")
      for ours, ours_ref, label, kind, target in (
          (r"paired/zpkiTransposeImage-in-place/(?P<fmt>[^/]+)/cpu(?P<c>{cls})/(?P<size>[^/]+)/cache",
           r"paired/zpkiTransposeImage-in-place/{fmt}/cpu{c}/{size}/cache",
           "Transpose in place {fmt} {size} vs transpose and copy, interleaved", "within", 1.0),
          (r"paired/zpkiTransposeImage/(?P<fmt>8u_C4)/(?P<case>aligned|aligned-cached)/cpu(?P<c>{cls})/(?P<size>1920x1080)/cache",
           r"paired/zpkiTransposeImage/{fmt}/{case}/cpu{c}/{size}/cache",
           "Transpose 8u_C4 {case} {size} vs tile-order copy, interleaved", "within", 1.1),
          (r"paired/zpkiTransposeImage/(?P<fmt>8u_C4)/(?P<case>misaligned)/cpu(?P<c>{cls})/(?P<size>[^/]+)/cache",
           r"paired/zpkiTransposeImage/{fmt}/{case}/cpu{c}/{size}/cache",
           "Transpose 8u_C4 {case} {size} vs tile-order copy one byte off, interleaved", "within", 1.1),
          (r"paired/zpkiTransposeImage/(?P<fmt>16u_C1|8u_C3)/(?P<case>aligned|misaligned)/cpu(?P<c>{cls})/(?P<size>[^/]+)/cache",
           r"paired/zpkiTransposeImage/{fmt}/{case}/cpu{c}/{size}/cache",
           "Transpose {fmt} {case} {size} vs OpenCV, interleaved", "faster", 3))),
    # Half precision and the resampler (the kit).
    dict(binary="primitives_convert_bench", classes=KIT_CLASSES, ours=r"(?P<op>HalfToFloat|FloatToHalf)/cpu:{cls}",
         ref=r"F16c{op}", label="{op} vs F16C", kind="faster", target=0.8),
    dict(binary="primitives_convert_bench", classes=KIT_CLASSES, ours=r"FloatTo8u/cpu:{cls}",
         ref=r"OpenCvFloatTo8u", label="FloatTo8u vs OpenCV's convertTo", kind="faster", target=1),
    dict(binary="primitives_convert_bench", classes=KIT_CLASSES, ours=r"(?P<op>Widen16s)/cpu:{cls}",
         ref=r"traffic/{op}", label="{op} vs bare traffic", kind="within", target=1.3),
    dict(binary="primitives_audio_bench", classes=KIT_CLASSES,
         ours=r"zpksResamplePolyphaseFixed_16s/16000to48000/cpu{cls}", ref=r"soxr/16000to48000/LQ",
         label="Resampler 16 to 48 kHz vs soxr's lowest recipe (output rate)", kind="faster", target=0.5,
         value="out_samples_per_s"),
    # The camera library's conversions (its best class).
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"(?P<op>HXConvertRaw10ToLuminance16)/{cls}/(?P<size>[^/]+)", ref=r"memcpy/output-of-{op}/{size}",
         label="{op} {size} vs memcpy of its output", kind="within", target=2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"(?P<op>HXConvert(?!(?:Raw10ToLuminance16|" + "|".join(LIBRARY_PEERS) + r")/)[^/]+)/{cls}/"
              r"(?P<size>[^/]+)", ref=r"traffic/of-{op}/{size}", label="{op} {size} vs bare traffic", kind="within",
         target=1.3),
] + [
    # The per-pixel ones beside the peers doing the same conversion.
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES, ours=r"(?P<op>HXConvert" + op + r")/{cls}/(?P<size>[^/]+)",
         ref=r"traffic/of-{op}/{size}", label="{op} {size} vs bare traffic", kind="within", target=1.3,
         peers=[peer + r"/{size}" for peer in peers])
    for op, peers in LIBRARY_PEERS.items()
] + [
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToBGRA8/{cls}/(?P<size>[^/]+)", ref=r"libyuv::YUY2ToARGB/{size}",
         label="HXConvertYUY2ToBGRA8 {size} vs libyuv", kind="within", target=1.2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToLuminance8/{cls}/(?P<size>[^/]+)", ref=r"libyuv::YUY2ToY/{size}",
         label="HXConvertYUY2ToLuminance8 {size} vs libyuv", kind="within", target=1.2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToBGRA8/{cls}/(?P<size>[^/]+)", ref=r"cv::cvtColor/YUV2BGRA_YUY2/{size}",
         label="HXConvertYUY2ToBGRA8 {size} vs OpenCV", kind="faster", target=3),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToRGB8/{cls}/(?P<size>[^/]+)", ref=r"cv::cvtColor/YUV2RGB_YUY2/{size}",
         label="HXConvertYUY2ToRGB8 {size} vs OpenCV", kind="faster", target=3),
    # The driver transform plug-in per frame.
    # Pass-through hands the frame's buffer on: its time per frame does not grow with the frame. A
    # copy or a scan of the 4 MiB would cost about a thousand times the 1 KiB frame's time; the
    # margin is for the allocator's placement of the two rigs.
    dict(binary="mft0_bench", ours=r"BM_FrameThroughPassThroughPlugin/width:2048/height:1024",
         ref=r"BM_FrameThroughPassThroughPlugin/width:32/height:16",
         label="Transform plug-in pass-through, time per 4 MiB frame vs per 1 KiB frame", kind="within",
         target=1.5),
    dict(binary="mft0_bench", ours=r"BM_PlaceholderFrame", ref=r"BM_Memcpy921600",
         label="Transform plug-in placeholder frame vs memcpy of its bytes", kind="within", target=1.25),
    # Log calls on hot paths pay only for the level question.
    dict(binary="service_common_bench", ours=r"BM_DisabledLogCall", ref=r"BM_EmptyCallThroughPointer",
         label="Log call with its level off vs an empty call through a pointer", kind="within", target=2),
    dict(binary="service_core_bench", ours=r"BM_QueueWaitingPost/real_time",
         ref=r"BM_ConditionVariablePingPong/real_time", time="real_time",
         label="Callback queue waiting post vs condition-variable ping-pong", kind="within", target=2),
    dict(binary="service_core_bench", ours=r"BM_ScopeLogVerboseOff", ref=r"BM_EmptyCallThroughPointer",
         label="Scope trace with VERBOSE off vs an empty call through a pointer", kind="within", target=3),
    dict(binary="service_pool_bench", ours=r"BM_GetFreeBufferAndUnLock/(?P<how>real_time/threads:4|threads:1)",
         ref=r"BM_UncontendedMutexPair", label="Buffer take and give back ({how}) vs uncontended mutex pair",
         kind="within", target=20),
    # Four takers serialise on the set's lock: the lock alone, shared by as many threads, is what the
    # take pays at the least; beyond it a take reads and writes a count the giver has just written
    # on another core.
    dict(binary="service_pool_bench", ours=r"BM_GetFreeBufferAndUnLock/real_time/threads:4",
         ref=r"BM_SharedSetLockPair/real_time/threads:4",
         label="Buffer take and give back (real_time/threads:4) vs the set's lock alone on 4 threads",
         kind="within", target=4),
]

COUNTERS = [
    # Both readers side by side in turns: a frame through either is two thread wake-ups, which the
    # machine's load moves far more than the plug-in does.
    dict(binary="mft0_bench", bench=r"BM_ReaderFramesPassThroughBesideWithout/.*",
         label="Transform plug-in pass-through in the reader, frames per second vs without",
         ours="with_fps", ref="without_fps", ratio="ratio", kind="faster", target=0.95),
    dict(binary="platform_com_remote_bench", bench=r"BM_NullCall/.*", label="COM null call vs minimal call (median)",
         ours="call_us", ref="minimal_us", ratio="ratio", kind="within", target=1.3),
    dict(binary="platform_com_remote_bench", bench=r"BM_Callbacks1000PerSecond/.*",
         label="COM callbacks 1000/s, CPU per round trip vs minimal callback", ours="callback_cpu_us",
         ref="minimal_cpu_us", ratio="ratio", kind="within", target=1.3),
    dict(binary="platform_com_remote_bench", bench=r"BM_FrameCallbackBesideNullCall/.*",
         label="COM frame callback with its metadata vs null call to the same peer (median)", ours="frame_us",
         ref="null_us", ratio="ratio", kind="within", target=1.5),
    dict(binary="hxapi_rectify_bench", bench=r"BM_RectifyCpuPerPacedFrame/mode:(?P<mode>\d)/.*",
         label="Rectification team, process CPU per frame at 30 fps, mode {mode}, vs one thread", ours="team_cpu_us",
         ref="one_thread_cpu_us", ratio="ratio", kind="within", target=1.5),
    dict(binary="service_capture_bench", bench=r"frameToEveryClient/group:(?P<group>\d)/clients:5/.*",
         label="Service share, group {group}, 5 clients vs 1.25 W5 + 0.1 memcpy", ours="p50_us", ref="target_us",
         ratio="vs_target", kind="within", target=1.0),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/(?P<n>\d+)/.*",
         label="Client per frame, {n} clients vs R", ours="client_us", ref="r_us", ratio="client_vs_r",
         kind="within", target=1.5),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/(?P<n>5|12)/.*",
         label="Service CPU per extra client, {n} clients vs calls x minimal callback", ours="service_us",
         ref="calls_us", ratio="service_vs_calls", kind="within", target=1.3),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/12/.*",
         label="Service CPU per extra client, growth 5 to 12 clients", ours="service_us", ratio="growth",
         kind="within", target=1.0),
    dict(binary="capture_module_bench", bench=r"BM_SynchronisedSamples/mirrored:(?P<m>\d)/sdk_major:(?P<v>\d+)/.*",
         label="Camera module per frame, mirrored {m}, SDK {v} vs paced copy", ours="module_us",
         ref="memcpy_paced_us", ratio="module_vs_paced", kind="within", target=1.5),
    dict(binary="service_admission_bench", bench=r"BM_RefusedVsAdmittedClient/.*",
         label="AddClient refused for an unoffered profile vs admitted (median)", ours="refused_us",
         ref="admitted_us", ratio="ratio", kind="within", target=1.0),
    dict(binary="service_admission_bench", bench=r"BM_RemoteLockUnLockBound/.*",
         label="Remote Lock+UnLock with the bound of locked blocks vs without (median)", ours="bound_us",
         ref="unbounded_us", ratio="ratio", kind="within", target=1.05),
    dict(binary="sourceprovider_bench", bench=r"BM_ColourThroughTheProvider/.*",
         label="Source provider colour path, added over direct vs two paced copies", ours="added_us",
         ref="two_paced_us", ratio="added_vs_paced", kind="within", target=1.25),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, service RUNNING to every provider's first frame vs 5 s", ours="return_s",
         ref="target_return_s", ratio="return_vs_target", kind="within", target=1.0),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, camera plug to every provider's first frame vs 5 s", ours="plug_return_s",
         ref="target_return_s", ratio="plug_vs_target", kind="within", target=1.0),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, host Stop after a service kill vs 0.2 s", ours="stop_after_kill_s",
         ref="target_stop_s", ratio="stop_vs_target", kind="within", target=1.0),
]
