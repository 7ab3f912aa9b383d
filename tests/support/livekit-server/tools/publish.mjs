// node tools/publish.mjs URL TOKEN FREQ SECONDS — a minimal publish-only client: the exact sequence
// a native client follows (join, publisher data channels and offer, add-track, track published,
// the audio transceiver and a new offer, trickle both ways, pings, leave), publishing a sine tone.
// Exits 0 after a clean leave; 1 with the reason otherwise.
import WebSocket from 'ws';
import wrtc from '@roamhq/wrtc';
import { playTone } from '../lib/tone.mjs';
import {
  SignalRequest, SignalResponse, SessionDescription, TrickleRequest, AddTrackRequest, TrackType, TrackSource,
  SignalTarget, LeaveRequest, LeaveRequest_Action, DisconnectReason, Ping,
} from '@livekit/protocol';
import { isLoopbackCandidate } from '../lib/sdp.mjs';

const { RTCPeerConnection, nonstandard: { RTCAudioSource } } = wrtc;
const [url, token, freq = '440', seconds = '4'] = process.argv.slice(2);
const fail = (why) => { console.error(`publish: ${why}`); process.exit(1); };
setTimeout(() => fail('no clean end within the time limit'), (Number(seconds) + 20) * 1000).unref();

const ws = new WebSocket(`${url}/rtc?access_token=${encodeURIComponent(token)}&auto_subscribe=0&sdk=js&version=0&protocol=16`);
ws.binaryType = 'nodebuffer';
ws.on('unexpected-response', (_req, res) => {
  let body = '';
  res.on('data', (d) => { body += d; });
  res.on('end', () => fail(`HTTP ${res.statusCode}: ${body}`));
});
ws.on('error', (e) => fail(e.message));
const send = (c, value) => ws.send(new SignalRequest({ message: { case: c, value } }).toBinary());

// Responses by case, kept until asked for: the join can come in with the upgrade's own bytes,
// before anyone waits for it.
const arrived = new Map(), waiting = new Map();
const next = (c) => new Promise((resolve) => {
  if (arrived.get(c)?.length) resolve(arrived.get(c).shift());
  else waiting.set(c, resolve);
});
let pc, offerId = 0;
const remoteQueue = [];

ws.on('message', async (data) => {
  const { message: m } = SignalResponse.fromBinary(new Uint8Array(data));
  if (m.case === 'trickle' && m.value.target === SignalTarget.PUBLISHER) {
    const init = JSON.parse(m.value.candidateInit);
    if (pc?.remoteDescription) await pc.addIceCandidate(init); else remoteQueue.push(init);
    return;
  }
  const resolve = waiting.get(m.case);
  waiting.delete(m.case);
  if (resolve) resolve(m.value);
  else arrived.set(m.case, [...(arrived.get(m.case) ?? []), m.value]);
});

async function negotiate() {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const answered = next('answer');
  send('offer', new SessionDescription({ type: 'offer', sdp: offer.sdp, id: ++offerId }));
  const answer = await answered;
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  for (const init of remoteQueue.splice(0)) await pc.addIceCandidate(init);
}

await new Promise((resolve) => ws.once('open', resolve));
const join = await next('join');
if (join.subscriberPrimary) fail('this client does not answer a subscriber offer');
pc = new RTCPeerConnection({ iceServers: [] });
pc.onicecandidate = ({ candidate }) => {
  if (candidate && isLoopbackCandidate(candidate.candidate)) {
    send('trickle', new TrickleRequest({ candidateInit: JSON.stringify(candidate.toJSON()), target: SignalTarget.PUBLISHER }));
  }
};
pc.createDataChannel('_reliable', { ordered: true });
pc.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 });
const pinger = setInterval(() => {
  send('ping', BigInt(Date.now()));
  send('pingReq', new Ping({ timestamp: BigInt(Date.now()) }));
}, join.pingInterval * 1000);
await negotiate();

const source = new RTCAudioSource();
const track = source.createTrack();
const published = next('trackPublished');
send('addTrack', new AddTrackRequest({ cid: track.id, name: 'microphone', type: TrackType.AUDIO, source: TrackSource.MICROPHONE }));
const { track: info } = await published;
pc.addTransceiver(track, { direction: 'sendonly', streams: [new wrtc.MediaStream([track])] });
await negotiate();

const stopTone = playTone(source, Number(freq));
await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
stopTone();
clearInterval(pinger);
send('leave', new LeaveRequest({ reason: DisconnectReason.CLIENT_INITIATED, action: LeaveRequest_Action.DISCONNECT }));
await new Promise((resolve) => ws.once('close', resolve));
track.stop();
pc.close();
console.log(`published ${info.sid} for ${seconds} s`);
process.exit(0);
