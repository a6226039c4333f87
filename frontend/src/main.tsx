import '@fontsource-variable/geist';
import './styles/tokens.css';
import './styles/base.css';
import { StrictMode, useEffect, type CSSProperties } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { analytics } from './shared/services';
import { deepLinks } from './app/deeplink';
import { ThemeProvider, useTheme } from './shared/ThemeProvider';
import { LazyToaster } from './shared/LazyToaster';
import { installDropTargetHighlight } from './lib/fileDrop';
import { installGlobalErrorHooks } from './lib/log';
import { onBackendEvent } from './bindings/events';
import { connectEvents, reportReady } from './runtime/events';
import { useSession } from './stores/session';

// Before any view exists: the error hooks and the deep-link handler.
installGlobalErrorHooks();
onBackendEvent('app:deep-link', (link) => deepLinks.handle(link));
document.addEventListener('contextmenu', (event) => event.preventDefault());
installDropTargetHighlight();

// The first question to the back end leaves before the first render: the
// page knows sooner whether to show the login form or the frame.
void useSession.getState().initialise();

const eventsConnected = connectEvents();
let mounted!: () => void;
const appMounted = new Promise<void>((resolve) => (mounted = resolve));
void Promise.all([eventsConnected, appMounted]).then(() => reportReady());

/** Tells the analytics service who is signed in; also loads its script. */
function AnalyticsIdentity() {
  const user = useSession((s) => s.user?.user ?? null);
  const id = typeof user?.id === 'number' && user.id !== 0 ? String(user.id) : null;
  useEffect(() => analytics.start(), []);
  useEffect(() => {
    if (id === null) {
      analytics.clearUserId();
      return;
    }
    analytics.identify(id, { username: user?.name ?? '', email: user?.email ?? '', mobile: user?.mobile ?? '' });
    // The identity is sent again only when the ID changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);
  return null;
}

// Notices sit in the corner, narrow enough at the window's smallest width to
// stay beside a dialog rather than over its fields and buttons.
const TOASTER_STYLE = { '--width': 'var(--toast-width)' } as CSSProperties;

function ThemedToaster() {
  const { resolved } = useTheme();
  return <LazyToaster position="bottom-right" offset="var(--toast-offset)" style={TOASTER_STYLE} richColors closeButton theme={resolved} />;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <AnalyticsIdentity />
      <App onMounted={mounted} />
      <ThemedToaster />
    </ThemeProvider>
  </StrictMode>,
);
