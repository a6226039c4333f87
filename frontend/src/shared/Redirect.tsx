import { useEffect } from 'react';
import { useLocation, useNavigate } from 'react-router';

/**
 * Replaces the location it was rendered for with `to`. Route changes render
 * in a transition, after the address has already changed: when a newer
 * navigation (a deep link, say) has moved the address on meanwhile, the
 * redirect of the older location is dropped instead of undoing it.
 */
export function Redirect({ to }: { to: string }) {
  const location = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    const current = `${window.location.pathname}${window.location.search}${window.location.hash}`;
    const rendered = `${location.pathname}${location.search}${location.hash}`;
    if (current === rendered) void navigate(to, { replace: true });
  }, [location, navigate, to]);
  return null;
}
