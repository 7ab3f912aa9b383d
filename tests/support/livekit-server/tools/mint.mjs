// node tools/mint.mjs IDENTITY ROOM [canSubscribe] — an access token signed with
// LIVEKIT_API_KEY / LIVEKIT_API_SECRET (the server's defaults when unset).
import { AccessToken } from 'livekit-server-sdk';

const [identity, room = 'test-room', canSubscribe = 'false'] = process.argv.slice(2);
const token = new AccessToken(process.env.LIVEKIT_API_KEY ?? 'devkey', process.env.LIVEKIT_API_SECRET ?? 'devsecret-devsecret-devsecret-00', { identity, ttl: '10m' });
token.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: canSubscribe === 'true' });
console.log(await token.toJwt());
