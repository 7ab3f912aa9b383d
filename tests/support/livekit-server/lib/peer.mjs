// One of a participant's two WebRTC transports (publisher or subscriber), on libwebrtc through
// @roamhq/wrtc: candidates go out and come in over the signalling socket (loopback ones only),
// and every audio track received is decoded, kept and sampled for its packet rate and bitrate.
import wrtc from '@roamhq/wrtc';
import { isLoopbackCandidate, loopbackOnly } from './sdp.mjs';

const { RTCPeerConnection, nonstandard: { RTCAudioSink } } = wrtc;

const MAX_SECONDS = 180;        // decoded audio kept per track, at most
const STATS_EVERY_MS = 500;

export class Peer {
  // onCandidate(init) sends a local candidate; onTrack(receiver) is told of each remote track.
  constructor(target, { onCandidate, onTrack, onState, onError }) {
    this.target = target;
    this.pc = new RTCPeerConnection({ iceServers: [] });
    this.pendingRemote = [];
    this.droppedRemote = [];
    this.receivers = [];
    this.dataChannels = [];
    this.states = [];
    this.onError = onError;
    // Candidates go out only after the description they belong to: gathering starts while the
    // description is still being written.
    this.localQueue = [];
    this.sendCandidate = null;
    this.pc.onicecandidate = ({ candidate }) => {
      if (!candidate || !isLoopbackCandidate(candidate.candidate)) return;
      const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex };
      if (this.sendCandidate) this.sendCandidate(init);
      else this.localQueue.push(init);
    };
    this.onCandidate = onCandidate;
    this.pc.onconnectionstatechange = () => {
      this.states.push(this.pc.connectionState);
      onState?.(this.pc.connectionState);
    };
    this.pc.ondatachannel = ({ channel }) => {
      const entry = { label: channel.label, ordered: channel.ordered, maxRetransmits: channel.maxRetransmits, messages: 0 };
      this.dataChannels.push(entry);
      channel.onmessage = () => { entry.messages++; };
    };
    this.pc.ontrack = ({ track, transceiver }) => {
      const receiver = new TrackReceiver(track, transceiver.mid);
      this.receivers.push(receiver);
      onTrack(receiver);
    };
    this.sampler = setInterval(() => this.sample().catch((e) => onError(e)), STATS_EVERY_MS);
  }

  get connectionState() { return this.pc.connectionState; }

  // Called once the first local description has gone out.
  releaseCandidates() {
    if (this.sendCandidate) return;
    this.sendCandidate = this.onCandidate;
    for (const init of this.localQueue.splice(0)) this.sendCandidate(init);
  }

  async acceptOffer(sdp) {
    await this.pc.setRemoteDescription({ type: 'offer', sdp: loopbackOnly(sdp) });
    await this.flushCandidates();
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    return loopbackOnly(this.pc.localDescription.sdp);
  }

  async makeOffer() {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    return loopbackOnly(this.pc.localDescription.sdp);
  }

  async acceptAnswer(sdp) {
    await this.pc.setRemoteDescription({ type: 'answer', sdp: loopbackOnly(sdp) });
    await this.flushCandidates();
  }

  async addRemoteCandidate(init) {
    if (!init.candidate) return;  // end of candidates
    if (!isLoopbackCandidate(init.candidate)) {
      this.droppedRemote.push(init.candidate);
      return;
    }
    if (!this.pc.remoteDescription) {
      this.pendingRemote.push(init);
      return;
    }
    await this.pc.addIceCandidate(init);
  }

  async flushCandidates() {
    for (const init of this.pendingRemote.splice(0)) await this.pc.addIceCandidate(init);
  }

  async sample() {
    if (this.pc.connectionState === 'closed') return;
    const report = await this.pc.getStats();
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    this.lastStats = byId;
    const now = Date.now();
    for (const s of byId.values()) {
      if (s.type !== 'inbound-rtp' || s.kind !== 'audio') continue;
      const receiver = this.receivers.find((r) => r.mid === s.mid) ?? this.receivers.find((r) => r.track.id === s.trackIdentifier);
      receiver?.addSample(now, s, byId.get(s.codecId)?.mimeType);
    }
  }

  // The selected candidate pair and the inbound streams, as the last stats saw them.
  summary() {
    const out = { connectionState: this.pc.connectionState, states: this.states, inbound: [], selectedPair: null, dataChannels: this.dataChannels, droppedRemoteCandidates: this.droppedRemote };
    for (const s of this.lastStats?.values() ?? []) {
      if (s.type === 'inbound-rtp') {
        out.inbound.push({ kind: s.kind, mid: s.mid, packetsReceived: s.packetsReceived, bytesReceived: s.bytesReceived, codec: this.lastStats.get(s.codecId)?.mimeType ?? null });
      }
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const local = this.lastStats.get(s.localCandidateId), remote = this.lastStats.get(s.remoteCandidateId);
        out.selectedPair = { local: `${local?.address}:${local?.port}`, remote: `${remote?.address}:${remote?.port}`, protocol: local?.protocol };
      }
    }
    return out;
  }

  async close() {
    clearInterval(this.sampler);
    try { await this.sample(); } catch (e) { this.onError(e); }
    for (const r of this.receivers) r.stop();
    this.pc.close();
  }
}

// A remote track: its decoded PCM (mono, first channel) and its stats over time.
export class TrackReceiver {
  constructor(track, mid) {
    this.track = track;
    this.mid = mid;
    this.chunks = [];          // {rate, samples}
    this.samples = [];         // stats samples {t, packets, bytes, codec}
    if (track.kind !== 'audio') return;
    this.sink = new RTCAudioSink(track);
    this.keptFrames = 0;
    this.sink.ondata = ({ samples, sampleRate, channelCount, numberOfFrames }) => {
      if (this.keptFrames >= MAX_SECONDS * sampleRate) return;
      const mono = new Int16Array(numberOfFrames);
      for (let i = 0; i < numberOfFrames; i++) mono[i] = samples[i * channelCount];
      this.chunks.push({ rate: sampleRate, samples: mono });
      this.keptFrames += numberOfFrames;
    };
  }

  addSample(t, stats, codec) {
    const last = this.samples[this.samples.length - 1];
    if (last && last.packets === stats.packetsReceived && t - last.t < 400) return;
    this.samples.push({ t, packets: stats.packetsReceived ?? 0, bytes: stats.bytesReceived ?? 0, codec });
  }

  // The decoded audio at the rate most of it came at (the sink's first callbacks may come at
  // another rate before the decoder settles); chunks at other rates are left out and counted.
  pcm() {
    const byRate = new Map();
    for (const c of this.chunks) byRate.set(c.rate, (byRate.get(c.rate) ?? 0) + c.samples.length);
    let rate = 0, most = -1;
    for (const [r, n] of byRate) if (n > most) [rate, most] = [r, n];
    const out = new Int16Array(Math.max(most, 0));
    let at = 0, leftOut = 0;
    for (const c of this.chunks) {
      if (c.rate !== rate) { leftOut += c.samples.length; continue; }
      out.set(c.samples, at);
      at += c.samples.length;
    }
    return { rate, samples: out, leftOut };
  }

  stop() { this.sink?.stop(); }
}
