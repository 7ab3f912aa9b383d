// One participant's signalling session on /rtc: the join answer, the publisher's offers, the
// subscriber's offer when the server leads with it, trickle both ways, add-track, mute, pings and
// leave. Every message in either direction goes into the transcript.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  SignalRequest, SignalResponse, JoinResponse, Room, ParticipantInfo, ParticipantInfo_State, ParticipantPermission,
  ParticipantUpdate, ServerInfo, ServerInfo_Edition, Codec, ICEServer, SessionDescription, TrickleRequest,
  TrackPublishedResponse, TrackInfo, TrackType, TrackSource, SignalTarget, Pong, LeaveRequest, LeaveRequest_Action,
  DisconnectReason, RequestResponse, RequestResponse_Reason,
} from '@livekit/protocol';
import { Peer } from './peer.mjs';
import { mediaSections } from './sdp.mjs';
import { analyse, wavFile } from './audio.mjs';

export const SERVER_VERSION = '1.9.0-tavrix-test';
export const SERVER_PROTOCOL = 16;

const id = (prefix) => prefix + crypto.randomBytes(6).toString('hex');
const FULL_RATE = 40;   // packets per second of an audio stream that is sending (20 ms frames: 50)
const DTX_RATE = 15;
const NEGOTIATION_DELAY_MS = 150;    // fewer than this, yet some: the sender is in discontinuous transmission

export class Session {
  constructor({ ws, url, claims, tls, options, onClosed }) {
    this.ws = ws;
    this.claims = claims;
    this.options = options;
    this.onClosed = onClosed;
    this.t0 = Date.now();
    this.lastHeard = Date.now();
    this.sid = id('PA_');
    this.query = Object.fromEntries(url.searchParams);
    if (this.query.access_token) this.query.access_token = '(redacted)';
    this.protocol = Number(url.searchParams.get('protocol') ?? 0);
    this.tls = tls;
    this.transcript = [];
    this.tracks = [];
    this.errors = [];
    this.pings = { ping: 0, pingReq: 0 };
    this.offers = [];
    this.closed = null;
    const grants = claims.video ?? {};
    this.canPublish = grants.canPublish !== false;
    this.canSubscribe = grants.canSubscribe !== false;
    const mode = options.subscriberPrimary;
    this.subscriberPrimary = mode === 'auto' ? this.protocol > 2 && this.canSubscribe : mode === 'on';
  }

  ms() { return Date.now() - this.t0; }
  fail(e) { this.errors.push(String(e?.stack ?? e)); this.options.log(`[${this.claims.sub}]`, e); }

  record(dir, message) {
    const { case: type, value } = message;
    let content = value;
    if (typeof value === 'bigint') content = value.toString();
    else if (value?.toJson) content = value.toJson({ emitDefaultValues: false });
    this.transcript.push({ ms: this.ms(), dir, type, msg: content });
  }

  send(type, value) {
    if (this.ws.readyState !== this.ws.OPEN) return;
    const message = { case: type, value };
    this.record('out', message);
    this.ws.send(new SignalResponse({ message }).toBinary());
  }

  start() {
    const now = Date.now();
    const permission = new ParticipantPermission({ canPublish: this.canPublish, canSubscribe: this.canSubscribe, canPublishData: true });
    this.participant = new ParticipantInfo({
      sid: this.sid, identity: this.claims.sub, name: this.claims.name ?? '', state: ParticipantInfo_State.JOINED,
      joinedAt: BigInt(Math.floor(now / 1000)), joinedAtMs: BigInt(now), version: 1, permission,
    });
    this.room = new Room({
      sid: id('RM_'), name: this.claims.video.room, emptyTimeout: 300, numParticipants: 1,
      creationTime: BigInt(Math.floor(now / 1000)), creationTimeMs: BigInt(now),
      enabledCodecs: ['audio/opus', 'audio/red'].map((mime) => new Codec({ mime })),
    });
    this.ws.on('message', (data, binary) => this.onMessage(data, binary).catch((e) => this.fail(e)));
    this.ws.on('close', (code, reason) => this.finish(`socket closed (${code}${reason.length ? ` ${reason}` : ''})`));
    this.ws.on('error', (e) => this.fail(e));
    this.send('join', new JoinResponse({
      room: this.room, participant: this.participant, otherParticipants: [], serverVersion: SERVER_VERSION,
      serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: SERVER_PROTOCOL, nodeId: 'ND_test' }),
      iceServers: this.options.iceServers.map((urls) => new ICEServer({ urls: [urls] })),
      subscriberPrimary: this.subscriberPrimary,
      pingInterval: this.options.pingInterval, pingTimeout: this.options.pingTimeout,
      enabledPublishCodecs: ['audio/opus', 'audio/red'].map((mime) => new Codec({ mime })),
    }));
    // A client that stops speaking for the ping timeout is gone, as a real server judges it.
    this.watchdog = setInterval(() => {
      if (Date.now() - this.lastHeard > this.options.pingTimeout * 1000) {
        this.sendLeave(DisconnectReason.SIGNAL_CLOSE);
        this.ws.terminate();
        this.finish('ping timeout');
      }
    }, 1000);
    // LiveKit's transports negotiate at most every 150 ms; the first subscriber offer, too, comes
    // that long after the join (the official client drops an offer that comes before it has set
    // up its transports).
    if (this.subscriberPrimary) {
      this.offerTimer = setTimeout(() => this.offerSubscriber().catch((e) => this.fail(e)), NEGOTIATION_DELAY_MS);
    }
  }

  peer(target) {
    const key = target === SignalTarget.SUBSCRIBER ? 'subscriber' : 'publisher';
    this[key] ??= new Peer(target, {
      onCandidate: (init) => this.send('trickle', new TrickleRequest({ candidateInit: JSON.stringify(init), target })),
      onTrack: (receiver) => this.onRemoteTrack(receiver),
      onError: (e) => this.fail(e),
    });
    return this[key];
  }

  // The server's lead for a subscriber-primary client: the subscriber transport with the server's
  // own data channels, offered right after the join.
  async offerSubscriber() {
    const sub = this.peer(SignalTarget.SUBSCRIBER);
    sub.pc.createDataChannel('_reliable', { ordered: true });
    sub.pc.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 });
    this.send('offer', new SessionDescription({ type: 'offer', sdp: await sub.makeOffer(), id: 1 }));
    sub.releaseCandidates();
  }

  async onMessage(data, binary) {
    this.lastHeard = Date.now();
    if (!binary) return this.fail('a text frame: this server speaks protobuf only');
    let request;
    try {
      request = SignalRequest.fromBinary(new Uint8Array(data));
    } catch (e) {
      return this.fail(`an undecodable signal request: ${e.message}`);
    }
    const m = request.message;
    this.record('in', m);
    switch (m.case) {
      case 'offer': return this.onPublisherOffer(m.value);
      case 'answer': return this.subscriber?.acceptAnswer(m.value.sdp);
      case 'trickle': return this.onTrickle(m.value);
      case 'addTrack': return this.onAddTrack(m.value);
      case 'mute': return this.onMute(m.value);
      case 'ping':
        this.pings.ping++;
        return this.send('pong', BigInt(Date.now()));
      case 'pingReq':
        this.pings.pingReq++;
        return this.send('pongResp', new Pong({ lastPingTimestamp: m.value.timestamp, timestamp: BigInt(Date.now()) }));
      case 'leave':
        this.leave = { reason: DisconnectReason[m.value.reason], action: LeaveRequest_Action[m.value.action], canReconnect: m.value.canReconnect };
        this.ws.close(1000, 'left');
        return undefined;
      default:
        return undefined;  // kept in the transcript only
    }
  }

  onAddTrack(r) {
    if (!this.canPublish) {
      return this.send('requestResponse', new RequestResponse({
        reason: RequestResponse_Reason.NOT_ALLOWED, message: 'the token does not allow publishing', request: { case: 'addTrack', value: r },
      }));
    }
    if (this.tracks.some((t) => t.cid === r.cid)) return undefined;
    const track = {
      cid: r.cid, sid: id('TR_'), name: r.name, type: TrackType[r.type], source: TrackSource[r.source], muted: r.muted,
      requested: { dtx: !r.disableDtx, red: !r.disableRed, stereo: r.stereo }, mutes: [], receiver: null, mid: null,
    };
    this.tracks.push(track);
    const info = new TrackInfo({
      sid: track.sid, type: r.type, name: r.name, muted: r.muted, source: r.source, disableDtx: r.disableDtx,
      disableRed: r.disableRed, stereo: r.stereo, stream: r.stream, mimeType: r.type === TrackType.AUDIO ? 'audio/opus' : '',
    });
    this.send('trackPublished', new TrackPublishedResponse({ cid: r.cid, track: info }));
    this.participant.tracks.push(info);
    this.send('update', new ParticipantUpdate({ participants: [this.participant] }));
    return undefined;
  }

  onMute({ sid, muted }) {
    const track = this.tracks.find((t) => t.sid === sid);
    if (!track) return;
    track.muted = muted;
    track.mutes.push({ ms: this.ms(), muted });
  }

  async onPublisherOffer(offer) {
    const pub = this.peer(SignalTarget.PUBLISHER);
    const answer = await pub.acceptOffer(offer.sdp);
    const offered = mediaSections(offer.sdp), answered = mediaSections(answer);
    this.offers.push({ id: offer.id, sections: offered.map((s) => ({ kind: s.kind, mid: s.mid, direction: s.direction, codecs: s.codecs.map((c) => c.name) })) });
    // Each audio section belongs to the track whose id (the add-track cid) its msid names.
    for (const s of offered) {
      if (s.kind !== 'audio' || !s.msid) continue;
      const track = this.tracks.find((t) => t.cid === s.msid.track);
      if (!track) continue;
      const a = answered.find((x) => x.mid === s.mid);
      track.mid = s.mid;
      track.offeredCodecs = s.codecs.map((c) => c.name);
      track.answeredCodecs = a?.codecs.map((c) => c.name) ?? [];
      track.answeredFmtp = a?.codecs.find((c) => c.name === 'opus')?.fmtp ?? '';
    }
    this.send('answer', new SessionDescription({ type: 'answer', sdp: answer, id: offer.id }));
    pub.releaseCandidates();
  }

  async onTrickle({ candidateInit, target }) {
    let init;
    try {
      init = JSON.parse(candidateInit);
    } catch {
      return this.fail(`a trickle candidate that is not JSON: ${candidateInit}`);
    }
    if (target === SignalTarget.SUBSCRIBER && !this.subscriber) {
      return this.fail(`a subscriber candidate, but the server offered no subscriber connection: ${candidateInit}`);
    }
    return this.peer(target).addRemoteCandidate(init);
  }

  onRemoteTrack(receiver) {
    const track = this.tracks.find((t) => t.mid === receiver.mid) ?? this.tracks.find((t) => t.cid === receiver.track.id);
    if (track) track.receiver = receiver;
    else this.tracks.push({ cid: receiver.track.id, sid: null, unannounced: true, mid: receiver.mid, receiver, mutes: [] });
  }

  sendLeave(reason) {
    this.send('leave', new LeaveRequest({ canReconnect: false, reason, action: LeaveRequest_Action.DISCONNECT }));
  }

  // The server ends the session itself (it is stopping).
  async shutdown() {
    if (this.closed) return;
    this.sendLeave(DisconnectReason.SERVER_SHUTDOWN);
    this.ws.close(1001, 'server shutdown');
    await this.finish('server shutdown');
  }

  async finish(reason) {
    if (this.closed) return;
    this.closed = { reason, ms: this.ms(), leaveReceived: !!this.leave, leave: this.leave ?? null };
    clearInterval(this.watchdog);
    clearTimeout(this.offerTimer);
    const summaries = {};
    for (const key of ['publisher', 'subscriber']) {
      if (!this[key]) continue;
      await this[key].close();
      summaries[key] = this[key].summary();
    }
    this.summaries = summaries;
    for (const t of this.tracks) t.result = trackResult(t, this);
    this.onClosed(this);
  }

  toJSON() {
    const live = (key) => this.summaries?.[key] ?? this[key]?.summary() ?? null;
    return {
      participantSid: this.sid, identity: this.claims.sub, room: this.claims.video.room, grants: this.claims.video,
      query: this.query, protocol: this.protocol, tls: this.tls, subscriberPrimary: this.subscriberPrimary,
      publisher: live('publisher'), subscriber: live('subscriber'), pings: this.pings, offers: this.offers,
      tracks: this.tracks.map((t) => t.result ?? trackResult(t, this)), transcript: this.transcript,
      errors: this.errors, closed: this.closed,
    };
  }
}

// Per-window packet rates and bitrates from the stats samples.
function windows(samples) {
  const out = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1], b = samples[i], dt = (b.t - a.t) / 1000;
    if (dt <= 0) continue;
    out.push({ at: a.t, seconds: dt, packetsPerSecond: (b.packets - a.packets) / dt, bitsPerSecond: ((b.bytes - a.bytes) * 8) / dt });
  }
  return out;
}

const median = (xs) => {
  if (!xs.length) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

function trackResult(t, session) {
  const { receiver, result, ...fields } = t;
  const out = { ...fields, audio: null, red: null, dtx: null, bitrate: null };
  if (!receiver) return out;
  const w = windows(receiver.samples);
  const full = w.filter((x) => x.packetsPerSecond >= FULL_RATE);
  const firstFull = w.findIndex((x) => x.packetsPerSecond >= FULL_RATE);
  const quiet = firstFull < 0 ? [] : w.slice(firstFull).filter((x) => x.packetsPerSecond > 0 && x.packetsPerSecond < DTX_RATE);
  const negotiated = t.answeredCodecs?.[0] ?? null;
  out.red = { requested: t.requested?.red ?? null, offered: t.offeredCodecs?.[0] === 'red', negotiated: negotiated === 'red' };
  out.dtx = { requested: t.requested?.dtx ?? null, observed: quiet.length > 0, quietWindows: quiet.length, lowestPacketRate: w.length ? Math.min(...w.map((x) => x.packetsPerSecond)) : null };
  // With RED (one level, as libwebrtc sends it) each packet carries the previous frame again
  // behind a 4-byte block header, and the frame itself behind a 1-byte one.
  const perFrame = (x) => (out.red.negotiated ? (x.bitsPerSecond - x.packetsPerSecond * 5 * 8) / 2 : x.bitsPerSecond);
  out.bitrate = {
    payloadMedian: median(full.map((x) => x.bitsPerSecond)), encoderMedian: median(full.map(perFrame)),
    encoderMax: full.length ? Math.max(...full.map(perFrame)) : null, fullWindows: full.length,
  };
  out.codec = receiver.samples.at(-1)?.codec ?? null;
  out.timeline = w.map((x) => ({ ms: x.at - session.t0, pps: +x.packetsPerSecond.toFixed(1), bps: Math.round(x.bitsPerSecond) }));
  const { rate, samples, leftOut } = receiver.pcm();
  if (!rate) {
    out.audio = { seconds: 0 };
    return out;
  }
  out.audio = { ...analyse(samples, rate), leftOutSamples: leftOut };
  const dir = session.options.wavDir;
  if (dir && session.closed) {
    fs.mkdirSync(dir, { recursive: true });
    out.audio.wav = path.join(dir, `${session.claims.sub}-${t.sid ?? t.cid}.wav`);
    fs.writeFileSync(out.audio.wav, wavFile(samples, rate));
  }
  return out;
}
