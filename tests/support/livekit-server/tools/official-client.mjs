// node tools/official-client.mjs URL TOKEN FREQ SECONDS — the official LiveKit JavaScript client
// (livekit-client) joins the room and publishes a sine tone as its microphone, then disconnects.
// It runs in Node with libwebrtc (@roamhq/wrtc) standing in for the browser's WebRTC and `ws` for
// its WebSocket. Prints one JSON line of what the client saw; exits 1 with the reason on failure.
import WebSocket from 'ws';
import wrtc from '@roamhq/wrtc';
import { playTone } from '../lib/tone.mjs';

// The browser globals the client reaches for.
Object.assign(globalThis, {
  WebSocket, RTCPeerConnection: wrtc.RTCPeerConnection, RTCSessionDescription: wrtc.RTCSessionDescription,
  RTCIceCandidate: wrtc.RTCIceCandidate, MediaStream: wrtc.MediaStream, MediaStreamTrack: wrtc.MediaStreamTrack,
  RTCRtpSender: wrtc.RTCRtpSender, RTCRtpReceiver: wrtc.RTCRtpReceiver, RTCRtpTransceiver: wrtc.RTCRtpTransceiver,
});
globalThis.navigator ??= { userAgent: 'node' };
globalThis.window ??= globalThis;
// libwebrtc's tracks have no constraints to report: a generated source has none.
const trackProto = wrtc.MediaStreamTrack.prototype;
trackProto.getConstraints ??= function getConstraints() { return {}; };
trackProto.getSettings ??= function getSettings() { return { sampleRate: 48000, channelCount: 1 }; };
trackProto.applyConstraints ??= async function applyConstraints() {};

const { Room, RoomEvent, LocalAudioTrack, Track, setLogLevel } = await import('livekit-client');
setLogLevel('warn');
const [url, token, freq = '440', seconds = '4'] = process.argv.slice(2);
const fail = (why) => { console.error(`official client: ${why}`); process.exit(1); };
setTimeout(() => fail('no clean end within the time limit'), (Number(seconds) + 30) * 1000).unref();

const room = new Room();
const events = [];
for (const e of [RoomEvent.Connected, RoomEvent.LocalTrackPublished, RoomEvent.Disconnected, RoomEvent.SignalConnected]) {
  room.on(e, () => events.push(e));
}
try {
  await room.connect(url, token, { autoSubscribe: false });
} catch (e) {
  fail(`connect: ${e.message}`);
}
const source = new wrtc.nonstandard.RTCAudioSource();
const track = new LocalAudioTrack(source.createTrack(), undefined, false);
const stopTone = playTone(source, Number(freq));
let publication;
try {
  publication = await room.localParticipant.publishTrack(track, { source: Track.Source.Microphone, name: 'microphone' });
} catch (e) {
  fail(`publish: ${e.message}`);
}
await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
stopTone();
await room.disconnect();
console.log(JSON.stringify({ events, identity: room.localParticipant.identity, roomName: room.name, trackSid: publication.trackSid, serverVersion: room.serverInfo?.version }));
process.exit(0);
