// Chromium as the browser tests run it, driven by Playwright: a profile of
// its own, for which the demo page is a public site, as a bank's page is
// (--ip-address-space-overrides, so that Local Network Access applies), and
// every certificate check in force.
import { chromium } from 'playwright-core';
import { pageProblems } from './demo-flow.mjs';

// Launches executablePath with the profile userDataDir and the environment
// env; localNetworkAccess grants the demo page at demoUrl the permission to
// reach the service, as a user who allows it when asked.  Gives the context,
// its page and the page's problems (uncaught errors and console errors, but
// the failed probes of ports where nothing listens).
export async function launchChromium({ executablePath, userDataDir, env, demoUrl, localNetworkAccess = false }) {
  const demo = new URL(demoUrl);
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    viewport: { width: 1100, height: 1400 },
    env,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic', `--ip-address-space-overrides=${demo.host}=public`],
  });
  if (localNetworkAccess) await context.grantPermissions(['local-network-access'], { origin: demo.origin });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = pageProblems(page, /net::ERR_CONNECTION_REFUSED/);
  return { context, page, problems };
}
