// A sine tone fed to a libwebrtc audio source in 10 ms frames at real-time pace, as a
// microphone would deliver it. Returns the function that stops it.
export function playTone(source, hz, { sampleRate = 48000, level = 8000 } = {}) {
  const frame = new Int16Array(sampleRate / 100);
  let phase = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < frame.length; i++) {
      frame[i] = level * Math.sin(phase);
      phase += (2 * Math.PI * hz) / sampleRate;
    }
    source.onData({ samples: frame, sampleRate, bitsPerSample: 16, channelCount: 1, numberOfFrames: frame.length });
  }, 10);
  return () => clearInterval(timer);
}
