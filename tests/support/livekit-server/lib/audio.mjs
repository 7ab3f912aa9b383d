// What the server learns from the decoded audio of a track: its dominant frequency (an averaged
// spectrum, so a short burst of another tone does not decide it), how pure that tone is, its level
// and length; and a WAV file of it for tests that look at stretches of time.

import { fft } from '../../cdp/lib/wav.mjs';

const WINDOW = 1 << 15;  // 0.68 s at 48 kHz: 1.46 Hz per bin before interpolation

// Power spectrum averaged over Hann-windowed halves-overlapping windows that carry sound.
function averagedSpectrum(samples) {
  const power = new Float64Array(WINDOW / 2);
  const hann = Float64Array.from({ length: WINDOW }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (WINDOW - 1)));
  let windows = 0;
  for (let start = 0; start + WINDOW <= samples.length; start += WINDOW / 2) {
    let energy = 0;
    for (let i = 0; i < WINDOW; i++) energy += samples[start + i] * samples[start + i];
    if (Math.sqrt(energy / WINDOW) < 30) continue;  // silence (a mute, DTX comfort noise)
    const re = new Float64Array(WINDOW), im = new Float64Array(WINDOW);
    for (let i = 0; i < WINDOW; i++) re[i] = samples[start + i] * hann[i];
    fft(re, im);
    for (let k = 0; k < WINDOW / 2; k++) power[k] += re[k] * re[k] + im[k] * im[k];
    windows++;
  }
  return { power, windows };
}

export function analyse(samples, sampleRate) {
  const seconds = samples.length / sampleRate;
  let sum = 0;
  for (const s of samples) sum += s * s;
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  const { power, windows } = averagedSpectrum(samples);
  if (!windows) return { sampleRate, seconds: +seconds.toFixed(3), rms: +rms.toFixed(1), dominantHz: null, toneRatio: 0 };
  let peak = 1;
  for (let k = 2; k < power.length; k++) if (power[k] > power[peak]) peak = k;
  // Parabolic interpolation on the log power around the peak bin.
  const [a, b, c] = [power[peak - 1], power[peak], power[peak + 1] ?? 0].map((p) => Math.log(p + 1e-9));
  const offset = (a - c) / (2 * (a - 2 * b + c)) || 0;
  const dominantHz = ((peak + offset) * sampleRate) / WINDOW;
  let total = 0, tone = 0;
  for (let k = 1; k < power.length; k++) {
    total += power[k];
    if (Math.abs(k - peak) <= 3) tone += power[k];
  }
  return {
    sampleRate, seconds: +seconds.toFixed(3), rms: +rms.toFixed(1),
    dominantHz: +dominantHz.toFixed(2), toneRatio: +(tone / total).toFixed(4), analysedWindows: windows,
  };
}

// 16-bit mono PCM WAV.
export function wavFile(samples, sampleRate) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(sampleRate, 24); header.writeUInt32LE(sampleRate * 2, 28); header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
