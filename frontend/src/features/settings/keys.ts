/** The settings view's query keys. */
import { viewKeys } from '../../shared/queryKeys';

const keys = viewKeys('settings');

export const settingsKeys = {
  mcpStatus: () => keys.read('mcp-status'),
};
