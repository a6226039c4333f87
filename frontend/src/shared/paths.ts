/** The paths the frame and the views both go to: the sign-in page and the first view after it. */
export const LOGIN_PATH = '/login';
export const HOME_PATH = '/files';
