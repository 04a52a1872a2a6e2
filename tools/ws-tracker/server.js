// A WebSocket tracker for tests: the bittorrent-tracker package's server,
// WebSocket only, on 127.0.0.1 (or the given IPv4 address). Prints
// "listening <port>" once ready and runs until it is killed.
// Usage: node server.js [interval-seconds [address]]
import Server from 'bittorrent-tracker/server'

const intervalS = Number(process.argv[2] || 120)
const address = process.argv[3] || '127.0.0.1'
const server = new Server({ udp: false, http: false, ws: true, stats: false, interval: intervalS * 1000 })
server.on('error', err => { console.error('tracker error:', err.message); process.exit(1) })
server.on('warning', err => console.error('tracker warning:', err.message))
server.listen(0, address, () => {
  console.log(`listening ${server.ws.address().port}`)
})
