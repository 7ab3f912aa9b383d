// Reading WAV files and measuring the tones in them.

const FORMATS = { 1: 'pcm', 3: 'float', 0xfffe: 'extensible' };

// Parses a RIFF/WAVE buffer: {format, formatTag, channels, sampleRate, bitsPerSample, blockAlign,
// byteRate, headerBytes (offset of the sample data), dataBytes, frames, channelMask, subFormat,
// samples: [Float64Array per channel, scaled to -1..1]}.
export function parseWav(buf) {
  if (buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') throw new Error('not a RIFF/WAVE file');
  let off = 12;
  let fmt = null;
  for (;;) {
    if (off + 8 > buf.length) throw new Error('no data chunk');
    const id = buf.toString('ascii', off, off + 4);
    const size = buf.readUInt32LE(off + 4);
    if (id === 'fmt ') {
      const tag = buf.readUInt16LE(off + 8);
      fmt = {
        formatTag: tag,
        format: FORMATS[tag] ?? `0x${tag.toString(16)}`,
        channels: buf.readUInt16LE(off + 10),
        sampleRate: buf.readUInt32LE(off + 12),
        byteRate: buf.readUInt32LE(off + 16),
        blockAlign: buf.readUInt16LE(off + 20),
        bitsPerSample: buf.readUInt16LE(off + 22),
        fmtBytes: size,
      };
      if (tag === 0xfffe && size >= 40) {
        fmt.validBits = buf.readUInt16LE(off + 26);
        fmt.channelMask = buf.readUInt32LE(off + 28);
        fmt.subFormat = buf.readUInt16LE(off + 32);
      }
    } else if (id === 'data') {
      if (!fmt) throw new Error('data chunk before fmt chunk');
      const start = off + 8;
      const dataBytes = Math.min(size, buf.length - start);
      const frames = Math.floor(dataBytes / fmt.blockAlign);
      return { ...fmt, headerBytes: start, dataBytes, declaredDataBytes: size, riffSize: buf.readUInt32LE(4), frames, samples: decode(buf, start, frames, fmt) };
    }
    off += 8 + size + (size & 1);
  }
}

function decode(buf, start, frames, fmt) {
  const { channels, bitsPerSample: bits, blockAlign } = fmt;
  const isFloat = fmt.formatTag === 3 || (fmt.formatTag === 0xfffe && fmt.subFormat === 3);
  const bytes = bits / 8;
  const out = Array.from({ length: channels }, () => new Float64Array(frames));
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < channels; c++) {
      const p = start + f * blockAlign + c * bytes;
      let v;
      if (isFloat) v = bits === 64 ? buf.readDoubleLE(p) : buf.readFloatLE(p);
      else if (bits === 8) v = (buf[p] - 128) / 128;
      else if (bits === 16) v = buf.readInt16LE(p) / 32768;
      else if (bits === 24) v = buf.readIntLE(p, 3) / 8388608;
      else if (bits === 32) v = buf.readInt32LE(p) / 2147483648;
      else throw new Error(`unsupported sample size ${bits}`);
      out[c][f] = v;
    }
  }
  return out;
}

// In place, radix 2 (n a power of two). Also used by the LiveKit test server's audio analysis.
export function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    const wr = Math.cos(ang), wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k, b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci, ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
        const ncr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = ncr;
      }
    }
  }
}

// {dominantHz, rms, toneRatio}: the strongest frequency (Hann window, parabolic interpolation
// between bins), the RMS level, and the share of the spectrum's energy within ±3 bins of the peak
// (near 1 for a clean tone).
export function analyzeTone(samples, sampleRate) {
  let sum = 0;
  for (const v of samples) sum += v * v;
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  let n = 1;
  while (n * 2 <= Math.min(samples.length, 1 << 17)) n *= 2;
  if (n < 256 || rms === 0) return { dominantHz: null, rms, toneRatio: 0 };
  const re = new Float64Array(n), im = new Float64Array(n);
  const offset = Math.floor((samples.length - n) / 2);
  for (let i = 0; i < n; i++) re[i] = samples[offset + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)));
  fft(re, im);
  const mag = new Float64Array(n / 2);
  let peak = 1, total = 0;
  for (let k = 1; k < n / 2; k++) {
    mag[k] = re[k] * re[k] + im[k] * im[k];
    total += mag[k];
    if (mag[k] > mag[peak]) peak = k;
  }
  const a = Math.sqrt(mag[peak - 1] ?? 0), b = Math.sqrt(mag[peak]), c = Math.sqrt(mag[peak + 1] ?? 0);
  const shift = a - 2 * b + c === 0 ? 0 : (0.5 * (a - c)) / (a - 2 * b + c);
  let near = 0;
  for (let k = Math.max(1, peak - 3); k <= Math.min(n / 2 - 1, peak + 3); k++) near += mag[k];
  return { dominantHz: ((peak + shift) * sampleRate) / n, rms, toneRatio: total ? near / total : 0 };
}

// parseWav plus analyzeTone of every channel.
export function analyzeWav(buf) {
  const w = parseWav(buf);
  return { ...w, seconds: w.frames / w.sampleRate, perChannel: w.samples.map((s) => analyzeTone(s, w.sampleRate)) };
}
